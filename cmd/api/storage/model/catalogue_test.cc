// Roles, plans, services and tags: conversions, and the comparison and copy that the
// catalogue import relies on.
#include "cmd/api/storage/model/plan.h"
#include "cmd/api/storage/model/plan_pb.h"
#include "cmd/api/storage/model/record_compare_test_util.h"
#include "cmd/api/storage/model/role.h"
#include "cmd/api/storage/model/role_pb.h"
#include "cmd/api/storage/model/service.h"
#include "cmd/api/storage/model/service_pb.h"
#include "cmd/api/storage/model/tag.h"
#include "cmd/api/storage/model/tag_pb.h"
#include "gtest/gtest.h"

namespace vornal::model {
namespace {

using PlanPB = user::v1::Plan;

// A plan with both maps filled and neither a creator nor a deletion time. The tests below rely on
// those gaps and on the two times, which lie 50 seconds apart.
Plan FullPlan() {
  Plan p;
  p.id = "p1";
  p.description = "small";
  p.display_name = "Small";
  p.free = false;
  p.metadata = {
      {"costs", nlohmann::json::array({{{"amount", {{"usd", 5.0}}}, {"unit", "monthly"}}})}};
  p.name = "small";
  p.private_metadata = {{"stripePrice", "price_1"}};
  p.service_id = "s1";
  p.visible = true;
  p.created_at = Time::FromUnix(1683000000);
  p.updated_at = Time::FromUnix(1683000050);
  return p;
}

// The JSON form leaves out the private metadata although FullPlan() sets it, while the BSON form
// has a place for it. Clients must not see that map, so the expected text guards the difference.
TEST(PlanTest, Encodings) {
  EXPECT_EQ(JsonOf(FullPlan()),
            R"({"id":"p1","description":"small","displayName":"Small","free":false,)"
            R"("metadata":{"costs":[{"amount":{"usd":5},"unit":"monthly"}]},"name":"small",)"
            R"("service":"s1","visible":true,"createdAt":"2023-05-02T04:00:00Z",)"
            R"("updatedAt":"2023-05-02T04:00:50Z"})");
  // An empty plan shows which fields are stored regardless of content. The date is the zero Time:
  // -62135596800000 milliseconds from the Unix epoch is midnight UTC on 1 January of year 1.
  EXPECT_EQ(BsonOf(Plan{}),
            R"({ "_id" : "", "description" : "", "displayName" : "", "free" : false, )"
            R"("metadata" : null, "name" : "", "privateMetadata" : null, "service" : "", )"
            R"("visible" : false, )"
            R"("createdAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
            R"("deletedAt" : null, )"
            R"("updatedAt" : { "$date" : { "$numberLong" : "-62135596800000" } } })");
}

// Both maps cross as JSON text in string fields, so the conversion can fail in either direction
// and returns a status. The trip there and back must lose nothing.
TEST(PlanTest, MetadataTravelsAsJsonText) {
  absl::StatusOr<PlanPB> message = ToPB(FullPlan());
  ASSERT_TRUE(message.ok()) << message.status();
  EXPECT_EQ(message->metadata_json(), R"({"costs":[{"amount":{"usd":5},"unit":"monthly"}]})");
  EXPECT_EQ(message->private_metadata_json(), R"({"stripePrice":"price_1"})");
  // FullPlan() names no creator, and an empty identifier is left unset instead of being sent as an
  // empty text.
  EXPECT_FALSE(message->has_created_by_user_id());
  Plan back;
  ASSERT_TRUE(FromPB(*message, back).ok());
  ExpectSameRecord(FullPlan(), back);
  const Plan full = FullPlan();
  EXPECT_TRUE(back.Equals(&full));

  // Empty maps send neither field.
  absl::StatusOr<PlanPB> empty = ToPB(Plan{});
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_metadata_json());
  EXPECT_FALSE(empty->has_private_metadata_json());
}

// Each case converts into a plan that already holds a map. That separates a field that is missing
// or empty, which leaves the map as it was, from the JSON text "null", which makes it absent.
// Valid JSON that is neither an object nor null is an error.
TEST(PlanTest, FromPBCases) {
  struct Case {
    const char* name;
    const char* metadata_json;  // null: absent
    bool ok;
    bool metadata_absent;  // after the conversion into a plan holding {"kept": 1}
  };
  const Case cases[] = {
      {"absent leaves the map", nullptr, true, false},
      {"empty leaves the map", "", true, false},
      {"null makes it absent", "null", true, true},
      {"object replaces it", R"({"a":1})", true, false},
      {"a list fails", R"([1,2])", false, false},
      {"a number fails", "3", false, false},
      {"not JSON fails", "{", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanPB message;
    message.set_name("n");
    message.set_free(true);
    message.mutable_updated_at()->set_seconds(1683000050);
    if (c.metadata_json != nullptr) message.set_metadata_json(c.metadata_json);
    Plan plan;
    // Starts with an entry, since on a fresh plan "left alone" could not be told from "made
    // absent".
    plan.metadata = {{"kept", 1.0}};
    const absl::Status status = FromPB(message, plan);
    EXPECT_EQ(status.ok(), c.ok) << status;
    EXPECT_EQ(plan.metadata.IsAbsent(), c.metadata_absent);
    EXPECT_EQ(plan.name, "n") << "plain fields come first";
    EXPECT_TRUE(plan.free);
    // A failing map ends the conversion before the times are read, while name and free are already
    // filled. After an error the plan is therefore a mix of new and old values.
    EXPECT_EQ(plan.updated_at.Unix(), c.ok ? 1683000050 : Time::kZeroUnixSeconds)
        << "the times stay unset after a failure";
  }
}

// Unlike a single bad field that leaves a partly filled plan, a bad element in a list costs the
// caller the whole list, in both directions.
TEST(PlanTest, ListsStopAtTheFirstFailure) {
  user::v1::FindPlansResponse response;
  response.add_plans()->set_id("a");
  response.add_plans()->set_private_metadata_json("[]");
  response.add_plans()->set_id("c");
  EXPECT_FALSE(PlansFromPB(response.plans()).ok());
  // Removes one element at index 1, the plan whose private metadata is a list and not an object.
  // "c" then moves from index 2 to index 1.
  response.mutable_plans()->DeleteSubrange(1, 1);
  absl::StatusOr<std::vector<Plan>> plans = PlansFromPB(response.plans());
  ASSERT_TRUE(plans.ok());
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[1].id, "c");

  Plan unencodable = FullPlan();
  // JSON has no way to write NaN, so the conversion must report an error.
  unencodable.metadata["ratio"] = std::nan("");
  EXPECT_FALSE(ToPB(unencodable).ok());
  // The first plan converts, yet no partial list comes back.
  EXPECT_FALSE(PlansToPB({FullPlan(), unencodable}).ok());
  absl::StatusOr<google::protobuf::RepeatedPtrField<PlanPB>> messages = PlansToPB({FullPlan()});
  ASSERT_TRUE(messages.ok());
  EXPECT_EQ(messages->size(), 1);
}

// Equality covers what a catalogue entry says, not which record holds it or when it changed.
// Assign() copies the same part, so a record equals its source right after the call while keeping
// its own identifier.
TEST(PlanTest, EqualsAndAssign) {
  const Plan base = FullPlan();
  struct Case {
    const char* name;
    void (*change)(Plan&);
    bool equal;
  };
  const Case cases[] = {
      {"identifier and times are not compared",
       [](Plan& p) {
         p.id = "other";
         p.created_at = Time::FromUnix(1);
         p.deleted_at = Time::FromUnix(2);
       },
       true},
      {"free differs", [](Plan& p) { p.free = true; }, false},
      {"visible differs", [](Plan& p) { p.visible = false; }, false},
      {"service differs", [](Plan& p) { p.service_id = "s2"; }, false},
      {"description differs", [](Plan& p) { p.description = "big"; }, false},
      {"metadata entry differs", [](Plan& p) { p.metadata["costs"] = "x"; }, false},
      {"private metadata differs", [](Plan& p) { p.private_metadata["stripePrice"] = "p2"; },
       false},
      {"private metadata absent", [](Plan& p) { p.private_metadata.SetAbsent(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one change cannot hide or cause the result of the next.
    Plan other = base;
    c.change(other);
    EXPECT_EQ(base.Equals(&other), c.equal);
  }
  EXPECT_FALSE(base.Equals(nullptr));

  Plan stored;
  stored.id = "stored";
  stored.created_at = Time::FromUnix(9);
  stored.Assign(base);
  EXPECT_TRUE(stored.Equals(&base));
  EXPECT_EQ(stored.id, "stored");
  EXPECT_EQ(stored.created_at, Time::FromUnix(9));
  // The source does have an update time, so the zero value here shows that Assign() leaves this
  // time to the caller.
  EXPECT_EQ(stored.updated_at, Time());
}

// Sets everything the tests compare except the deletion fields. Both lists have two entries, which
// the order cases below need.
Service FullService() {
  Service s;
  s.id = "s1";
  s.compatible_image_ids = {"i1", "i2"};
  s.description = "k8s";
  s.display_name = "Kubernetes";
  s.image_url = "https://example.com/k8s.png";
  s.long_description = "A cluster";
  s.metadata = {{"tier", "gold"}};
  s.name = "k8s";
  s.tags = {"cloud", "containers"};
  s.visible = true;
  s.created_at = Time::FromUnix(1683000000);
  s.created_by_user_id = "u1";
  s.updated_at = Time::FromUnix(1683000050);
  s.updated_by_user_id = "u3";
  return s;
}

TEST(ServiceTest, EncodingsAndConversions) {
  EXPECT_EQ(JsonOf(FullService()),
            R"({"id":"s1","compatibleImages":["i1","i2"],"description":"k8s",)"
            R"("displayName":"Kubernetes","imageUrl":"https://example.com/k8s.png",)"
            R"("longDescription":"A cluster","metadata":{"tier":"gold"},"name":"k8s",)"
            R"("tags":["cloud","containers"],"visible":true,"createdAt":"2023-05-02T04:00:00Z",)"
            R"("createdBy":"u1","updatedAt":"2023-05-02T04:00:50Z","updatedBy":"u3"})");
  // Empty lists and empty maps are stored differently: compatibleImages and tags are missing from
  // the document, whereas metadata is written as null.
  EXPECT_EQ(BsonOf(Service{}),
            R"({ "_id" : "", "description" : "", "displayName" : "", "imageUrl" : "", )"
            R"("longDescription" : "", "metadata" : null, "name" : "", "visible" : false, )"
            R"("createdAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
            R"("createdBy" : "", "deletedAt" : null, )"
            R"("updatedAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
            R"("updatedBy" : "" })");
  // Service metadata maps text to text and crosses as a protobuf map, so this ToPB() returns the
  // message itself and no status, unlike the one for plans.
  const user::v1::Service message = ToPB(FullService());
  EXPECT_EQ(message.metadata().at("tier"), "gold");
  ExpectSameRecord(FullService(), MessageRoundTrip(FullService()));
  const user::v1::Service empty = ToPB(Service{});
  EXPECT_FALSE(empty.has_description());
  EXPECT_FALSE(empty.has_long_description());
  EXPECT_FALSE(empty.has_image_url());
  user::v1::FindServicesResponse response;
  *response.add_services() = message;
  const auto list = ServicesFromPB(response.services());
  ASSERT_EQ(list.size(), 1u);
  ExpectSameRecord(FullService(), list[0]);
}

// Lists are compared element by element, so the same tags in another order count as a change. The
// creator and the update time do not count.
TEST(ServiceTest, Equals) {
  const Service base = FullService();
  struct Case {
    const char* name;
    void (*change)(Service&);
    bool equal;
  };
  const Case cases[] = {
      {"audit fields are not compared",
       [](Service& s) {
         s.id = "x";
         s.created_by_user_id = "u9";
         s.updated_at = Time::FromUnix(3);
       },
       true},
      {"tags in another order",
       [](Service& s) {
         s.tags = {"containers", "cloud"};
       },
       false},
      {"images in another order",
       [](Service& s) {
         s.compatible_image_ids = {"i2", "i1"};
       },
       false},
      {"one tag fewer", [](Service& s) { s.tags = {"cloud"}; }, false},
      {"metadata value differs", [](Service& s) { s.metadata["tier"] = "silver"; }, false},
      {"metadata with an extra entry", [](Service& s) { s.metadata["x"] = "y"; }, false},
      {"long description differs", [](Service& s) { s.long_description = "B"; }, false},
      {"picture differs", [](Service& s) { s.image_url = ""; }, false},
      {"visible differs", [](Service& s) { s.visible = false; }, false},
  };
  // The changed copy is always the argument, never the receiver. For the extra metadata entry this
  // matters: every entry of `base` is found in `other`, so only the differing number of entries, 1
  // against 2, makes them unequal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service other = base;
    c.change(other);
    EXPECT_EQ(base.Equals(&other), c.equal);
  }
  EXPECT_FALSE(base.Equals(nullptr));

  // A key missing in the other map reads as the empty text: one empty entry each, under
  // different keys, compares equal.
  Service a = base;
  // Both maps get one entry, so their sizes agree and the result depends on the lookups alone.
  Service b = base;
  a.metadata = {{"left", ""}};
  b.metadata = {{"right", ""}};
  EXPECT_TRUE(a.Equals(&b));
  // Only this record's entries are looked up, so the comparison is one-sided.
  b.metadata = {{"right", "x"}};
  EXPECT_TRUE(a.Equals(&b));
  // Here "right" is looked up in `a`, which lacks it and so reads as empty, and "x" differs from
  // that. The call above looked up "left" in `b` and compared empty with empty.
  EXPECT_FALSE(b.Equals(&a));
  // Absent and empty lists hold the same texts.
  a.tags.SetAbsent();
  b.tags = List<std::string>::Present();
  // Makes the maps equal again, so that the next check depends only on the tags.
  b.metadata = a.metadata;
  EXPECT_TRUE(a.Equals(&b));
}

// Creator and editor are copied here but not compared by Equals(), so two equal services may still
// differ in them. The identifier and the times stay with the target.
TEST(ServiceTest, AssignCopiesCreatorAndEditorToo) {
  Service stored;
  stored.id = "stored";
  stored.created_at = Time::FromUnix(9);
  stored.Assign(FullService());
  const Service full = FullService();
  EXPECT_TRUE(stored.Equals(&full));
  EXPECT_EQ(stored.created_by_user_id, "u1");
  EXPECT_EQ(stored.updated_by_user_id, "u3");
  EXPECT_EQ(stored.id, "stored");
  EXPECT_EQ(stored.created_at, Time::FromUnix(9));
  // FullService() has an update time, so a zero value means it was not copied.
  EXPECT_EQ(stored.updated_at, Time());
}

// The times are left unset on purpose: the JSON form still writes them, as the first instant of
// year 1, and the message trip must bring the same zero times back.
TEST(RoleTest, EncodingsConversionsEqualsAssign) {
  Role r;
  r.id = "r1";
  r.name = "admin";
  r.display_name = "Administrator";
  r.created_by_user_id = "u1";
  r.updated_by_user_id = "u3";
  EXPECT_EQ(JsonOf(r), R"({"id":"r1","name":"admin","displayName":"Administrator",)"
                       R"("createdAt":"0001-01-01T00:00:00Z","createdBy":"u1",)"
                       R"("updatedAt":"0001-01-01T00:00:00Z","updatedBy":"u3"})");
  ExpectSameRecord(r, MessageRoundTrip(r));
  user::v1::FindRolesResponse response;
  *response.add_roles() = ToPB(r);
  ASSERT_EQ(RolesFromPB(response.roles()).size(), 1u);

  Role other = r;
  other.id = "r2";
  other.created_by_user_id = "u9";
  // Differs in identifier and creator only, and neither takes part in the comparison.
  EXPECT_TRUE(r.Equals(&other));
  other.display_name = "Admin";
  EXPECT_FALSE(r.Equals(&other));
  EXPECT_FALSE(r.Equals(nullptr));

  // Only the two names are copied.
  Role stored;
  stored.id = "stored";
  // Not the "u1" of the source, so a copied creator would show below.
  stored.created_by_user_id = "creator";
  stored.Assign(r);
  EXPECT_EQ(stored.name, "admin");
  EXPECT_EQ(stored.display_name, "Administrator");
  EXPECT_EQ(stored.id, "stored");
  EXPECT_EQ(stored.created_by_user_id, "creator");
  // The source has "u3" as its editor; the empty text shows that Assign() passed it by, other than
  // for services.
  EXPECT_EQ(stored.updated_by_user_id, "");
}

// The tag is a deleted one, so that the message trip covers the deletion fields. The JSON form
// shows neither of them and also omits the empty description, although it writes an empty creator.
TEST(TagTest, EncodingsConversionsEqualsAssign) {
  Tag t;
  t.id = "tag1";
  t.name = "gpu";
  t.html_color = "#ff0000";
  t.deleted_at = Time::FromUnix(1683000100);
  t.deleted_by_user_id = "u2";
  EXPECT_EQ(JsonOf(t),
            R"({"id":"tag1","htmlColor":"#ff0000","name":"gpu","createdAt":"0001-01-01T00:00:00Z",)"
            R"("createdBy":"","updatedAt":"0001-01-01T00:00:00Z","updatedBy":""})");
  const user::v1::Tag message = ToPB(t);
  EXPECT_FALSE(message.has_description());
  EXPECT_EQ(message.deleted_by_user_id(), "u2");
  ExpectSameRecord(t, MessageRoundTrip(t));
  user::v1::FindTagsResponse response;
  *response.add_tags() = message;
  ASSERT_EQ(TagsFromPB(response.tags()).size(), 1u);

  Tag other = t;
  other.id = "tag2";
  // Equality ignores deletion: a live tag equals a deleted one with the same name, description and
  // colour.
  other.deleted_at.reset();
  EXPECT_TRUE(t.Equals(&other));
  other.description = "graphics";
  EXPECT_FALSE(t.Equals(&other));
  // Starts again from `t`, which drops the description set above and leaves the colour as the only
  // difference.
  other = t;
  other.html_color = "#00ff00";
  EXPECT_FALSE(t.Equals(&other));
  EXPECT_FALSE(t.Equals(nullptr));

  Tag stored;
  stored.id = "stored";
  stored.Assign(other);
  EXPECT_TRUE(stored.Equals(&other));
  EXPECT_EQ(stored.id, "stored");
  // `other` was copied from the deleted tag and still has its deletion time, so this shows that
  // Assign() does not pass a deletion on.
  EXPECT_FALSE(stored.deleted_at.has_value());
}

}  // namespace
}  // namespace vornal::model
