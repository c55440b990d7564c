/*
 * Pins how a service instance looks as JSON, as a stored document and as a message, and what an
 * update may change. One fully populated record feeds most checks, and a default one shows what is
 * left out or written as null. The owner gets a test of its own because its one-of has three
 * outcomes: kept, replaced or cleared.
 */
#include "cmd/api/storage/model/service_instance.h"

#include "cmd/api/storage/model/record_compare_test_util.h"
#include "cmd/api/storage/model/service_instance_pb.h"
#include "gtest/gtest.h"

namespace vornal::model {
namespace {

using ServiceInstancePB = user::v1::ServiceInstance;

// Sets all members but agent_ids, so it equals a record that has passed through a message. The
// three times differ (0, 100 and 50 seconds past 1683000000), so swapped time fields would show up
// in the comparisons.
ServiceInstance FullServiceInstance() {
  ServiceInstance s;
  s.id = "si1";
  s.user_id = "u1";
  s.service_id = "s1";
  s.plan_id = "p1";
  s.metadata = {{"hostname", "node-1"}};
  s.private_metadata = {{"stripeCustomer", "cus_1"}, {"stripeSubscription", "sub_1"}};
  s.device_ids = {"d1"};
  s.ssh_key_ids = {"k1"};
  s.image_id = "i1";
  s.created_at = Time::FromUnix(1683000000);
  s.created_by_user_id = "u1";
  s.deleted_at = Time::FromUnix(1683000100);
  s.deleted_by_user_id = "u2";
  s.updated_at = Time::FromUnix(1683000050);
  s.updated_by_user_id = "u3";
  return s;
}

TEST(ServiceInstanceTest, Encodings) {
  // The record has deletion data and private metadata, yet neither may appear in this JSON; the
  // document below must hold both.
  EXPECT_EQ(JsonOf(FullServiceInstance()),
            R"({"id":"si1","user":"u1","service":"s1","plan":"p1",)"
            R"("metadata":{"hostname":"node-1"},"devices":["d1"],"sshKeys":["k1"],"image":"i1",)"
            R"("createdAt":"2023-05-02T04:00:00Z","createdBy":"u1",)"
            R"("updatedAt":"2023-05-02T04:00:50Z","updatedBy":"u3"})");
  EXPECT_EQ(
      BsonOf(FullServiceInstance()),
      R"({ "_id" : "si1", "user" : "u1", "service" : "s1", "plan" : "p1", )"
      R"("metadata" : { "hostname" : "node-1" }, )"
      R"("privateMetadata" : { "stripeCustomer" : "cus_1", "stripeSubscription" : "sub_1" }, )"
      R"("devices" : [ "d1" ], "sshKeys" : [ "k1" ], "image" : "i1", )"
      R"("createdAt" : { "$date" : { "$numberLong" : "1683000000000" } }, )"
      R"("createdBy" : "u1", )"
      R"("deletedAt" : { "$date" : { "$numberLong" : "1683000100000" } }, )"
      R"("deletedBy" : "u2", )"
      R"("updatedAt" : { "$date" : { "$numberLong" : "1683000050000" } }, )"
      R"("updatedBy" : "u3" })");
  // Without metadata: JSON has "metadata": null and no private metadata; the document
  // stores both as null.
  EXPECT_EQ(JsonOf(ServiceInstance{}),
            R"({"id":"","user":"","service":"","plan":"","metadata":null,)"
            R"("createdAt":"0001-01-01T00:00:00Z","createdBy":"",)"
            R"("updatedAt":"0001-01-01T00:00:00Z","updatedBy":""})");
  // The default time is the start of year 1, stored as -62135596800000 milliseconds relative to
  // 1970. The empty lists, image and deletion fields are omitted, while the empty owner, service
  // and plan are written.
  EXPECT_EQ(BsonOf(ServiceInstance{}),
            R"({ "_id" : "", "user" : "", "service" : "", "plan" : "", "metadata" : null, )"
            R"("privateMetadata" : null, )"
            R"("createdAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
            R"("createdBy" : "", )"
            R"("updatedAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
            R"("updatedBy" : "" })");
}

TEST(ServiceInstanceTest, OwnerOneOf) {
  // Without an owner the one-of still holds the user variant, empty.
  const ServiceInstancePB message = ToPB(ServiceInstance{});
  EXPECT_EQ(message.owner_case(), ServiceInstancePB::kOwnerUserId);
  EXPECT_EQ(message.owner_user_id(), "");

  struct Case {
    const char* name;
    const char* message;
    const char* owner;  // after FromPB into a record owned by "stored"
  };
  // An unset owner and an empty owner both read as "" from the message, so only the one-of case
  // tells the first row from the third.
  const Case cases[] = {
      {"unset keeps the owner", R"(plan_id: "p")", "stored"},
      {"set replaces it", R"(owner_user_id: "u2")", "u2"},
      {"set to empty clears it", R"(owner_user_id: "")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceInstance s;
    // The record is owned beforehand; in a fresh one, keeping the owner and clearing it would look
    // the same.
    s.user_id = "stored";
    FromPB(ParsePB<ServiceInstancePB>(c.message), s);
    EXPECT_EQ(s.user_id, c.owner);
  }
}

TEST(ServiceInstanceTest, ConversionsCarryBothMapsButNotAgents) {
  ServiceInstance s = FullServiceInstance();
  s.agent_ids = {"a1"};
  const ServiceInstancePB message = ToPB(s);
  EXPECT_EQ(message.private_metadata().at("stripeCustomer"), "cus_1");
  EXPECT_EQ(message.metadata().at("hostname"), "node-1");
  ServiceInstance back;
  FromPB(message, back);
  // Compared with a new full record, not with s, because s holds the agent "a1" that the message
  // drops.
  ExpectSameRecord(FullServiceInstance(), back);
  EXPECT_TRUE(back.agent_ids.empty());
  EXPECT_TRUE(back.agent_ids.IsAbsent());

  // A message map cannot say whether it was absent or just empty; the round trip must give an
  // absent map again, which is what JSON shows as null.
  const ServiceInstance empty = MessageRoundTrip(ServiceInstance{});
  EXPECT_TRUE(empty.metadata.IsAbsent());
  EXPECT_FALSE(ToPB(ServiceInstance{}).has_image_id());

  const auto list = ServiceInstancesFromPB(ServiceInstancesToPB({FullServiceInstance()}));
  ASSERT_EQ(list.size(), 1u);
  ExpectSameRecord(FullServiceInstance(), list[0]);
}

TEST(ServiceInstanceTest, AssignKeepsTheOwnerWhenTheRequestNamesNone) {
  ServiceInstance stored = FullServiceInstance();
  ServiceInstance request;
  // Only the plan and the hostname are filled in, so the checks below show which empty request
  // fields overwrite stored ones.
  request.plan_id = "p2";
  request.metadata = {{"hostname", "node-2"}};
  stored.Assign(request);
  EXPECT_EQ(stored.user_id, "u1");
  EXPECT_EQ(stored.plan_id, "p2");
  // The owner is the exception: an empty service, private metadata or device list in the request
  // clears the stored value. A caller wanting to keep these must copy them into the request first.
  EXPECT_EQ(stored.service_id, "");
  EXPECT_TRUE(stored.private_metadata.empty());
  EXPECT_TRUE(stored.device_ids.empty());
  EXPECT_EQ(stored.metadata.at("hostname"), "node-2");
  EXPECT_EQ(stored.id, "si1");
  EXPECT_EQ(stored.created_by_user_id, "u1");

  request.user_id = "u7";
  stored.Assign(request);
  EXPECT_EQ(stored.user_id, "u7");
}

}  // namespace
}  // namespace vornal::model
