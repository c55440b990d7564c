/*
 * Checks how a netboot profile is written as JSON and BSON, how it survives the trip through
 * protobuf messages, and what Assign() replaces. One fully filled record serves all the tests, so
 * a field dropped by an encoding or a conversion shows up as a difference.
 */
#include "cmd/api/storage/model/netboot_profile.h"

#include "cmd/api/storage/model/netboot_profile_pb.h"
#include "cmd/api/storage/model/record_compare_test_util.h"
#include "gtest/gtest.h"

namespace vornal::model {
namespace {

// The group ids are deliberately out of alphabetical order, so sorting would be noticed, and the
// three times and three users all differ, so swapped audit fields would be too.
NetbootProfile FullNetbootProfile() {
  NetbootProfile p;
  p.id = "n1";
  p.name = "pxe";
  p.file_group_ids = {"g2", "g1"};
  p.file_info_ids = {"f1"};
  p.created_at = Time::FromUnix(1683000000);
  p.created_by_user_id = "u1";
  p.deleted_at = Time::FromUnix(1683000100);
  p.deleted_by_user_id = "u2";
  p.updated_at = Time::FromUnix(1683000050);
  p.updated_by_user_id = "u3";
  return p;
}

TEST(NetbootProfileTest, Encodings) {
  // The record is deleted, yet neither the deletion time nor the deleting user may appear in the
  // JSON.
  EXPECT_EQ(JsonOf(FullNetbootProfile()),
            R"({"id":"n1","name":"pxe","fileGroups":["g2","g1"],"fileInfos":["f1"],)"
            R"("createdAt":"2023-05-02T04:00:00Z","createdBy":"u1",)"
            R"("updatedAt":"2023-05-02T04:00:50Z","updatedBy":"u3"})");
  // The stored form names the id "_id", includes the deletion fields and counts milliseconds:
  // 1683000100 seconds become 1683000100000.
  EXPECT_EQ(BsonOf(FullNetbootProfile()), R"({ "_id" : "n1", "name" : "pxe", "fileGroups" : [ "g2", "g1" ], )"
                            R"("fileInfos" : [ "f1" ], )"
                            R"("createdAt" : { "$date" : { "$numberLong" : "1683000000000" } }, )"
                            R"("createdBy" : "u1", )"
                            R"("deletedAt" : { "$date" : { "$numberLong" : "1683000100000" } }, )"
                            R"("deletedBy" : "u2", )"
                            R"("updatedAt" : { "$date" : { "$numberLong" : "1683000050000" } }, )"
                            R"("updatedBy" : "u3" })");
}

TEST(NetbootProfileTest, Conversions) {
  // A deleted profile carries the deletion time and the deleting user.
  const user::v1::NetbootProfile message = ToPB(FullNetbootProfile());
  EXPECT_EQ(message.deleted_at().seconds(), 1683000100);
  EXPECT_EQ(message.deleted_by_user_id(), "u2");
  // Must hold before entry 0 is read below, hence the assertion that ends the test.
  ASSERT_EQ(message.file_group_ids_size(), 2);
  EXPECT_EQ(message.file_group_ids(0), "g2");
  ExpectSameRecord(FullNetbootProfile(), MessageRoundTrip(FullNetbootProfile()));
  // A default record has no deletion time, and its message must not gain one.
  EXPECT_FALSE(ToPB(NetbootProfile{}).has_deleted_at());

  const auto list = NetbootProfilesFromPB(NetbootProfilesToPB({FullNetbootProfile()}));
  ASSERT_EQ(list.size(), 1u);
  ExpectSameRecord(FullNetbootProfile(), list[0]);
}

TEST(NetbootProfileTest, AssignReplacesListsWhole) {
  NetbootProfile stored = FullNetbootProfile();
  // The request sets no name and no file groups, and Assign() takes these empty values as they
  // are: "pxe" becomes "" and the two groups vanish, while "f9" replaces "f1" instead of joining
  // it.
  NetbootProfile request;
  request.id = "x";
  request.file_info_ids = {"f9"};
  stored.Assign(request);
  EXPECT_EQ(stored.id, "n1");
  EXPECT_EQ(stored.name, "");
  EXPECT_TRUE(stored.file_group_ids.empty());
  EXPECT_EQ(stored.file_info_ids, List<std::string>({"f9"}));
  EXPECT_EQ(stored.deleted_by_user_id, "u2");
}

}  // namespace
}  // namespace vornal::model
