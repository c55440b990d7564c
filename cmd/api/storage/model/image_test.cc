/*
 * Checks the image record in each of its forms: JSON, BSON and protobuf message, plus the copying
 * of editable fields. One fully filled image feeds the tests, and a default image covers what is
 * written or left out when fields are empty. The expected texts are literal, so renaming or
 * reordering an entry in the record's field list fails here.
 */
#include "cmd/api/storage/model/image.h"

#include "cmd/api/storage/model/image_pb.h"
#include "cmd/api/storage/model/record_compare_test_util.h"
#include "gtest/gtest.h"

namespace vornal::model {
namespace {

// Gives every field a value that differs from its default, so a field dropped by an encoding or
// conversion shows up in the comparison.
Image FullImage() {
  Image i;
  i.id = "i1";
  i.compatible_service_ids = {"s1", "s2"};
  i.distribution = "debian";
  i.name = "Bookworm";
  i.is_public = true;
  i.type = "netboot";
  i.created_at = Time::FromUnix(1683000000);
  i.created_by_user_id = "u1";
  i.deleted_at = Time::FromUnix(1683000100);
  // The quarter second checks sub-second precision: 250,000,000 ns appears as ".25" in JSON, as
  // the last three digits of 1683000050250 ms in BSON and as nanos in the message.
  i.updated_at = Time::FromUnix(1683000050, 250'000'000);
  i.updated_by_user_id = "u3";
  return i;
}

TEST(ImageTest, Encodings) {
  // The deletion time is set but absent from this text, because its JSON name is "-"; the BSON
  // below does contain it.
  EXPECT_EQ(JsonOf(FullImage()),
            R"({"id":"i1","compatibleServices":["s1","s2"],"distribution":"debian",)"
            R"("name":"Bookworm","public":true,"type":"netboot",)"
            R"("createdAt":"2023-05-02T04:00:00Z","createdBy":"u1",)"
            R"("updatedAt":"2023-05-02T04:00:50.25Z","updatedBy":"u3"})");
  EXPECT_EQ(BsonOf(FullImage()),
            R"({ "_id" : "i1", "compatibleServices" : [ "s1", "s2" ], "distribution" : "debian", )"
            R"("name" : "Bookworm", "public" : true, "type" : "netboot", )"
            R"("createdAt" : { "$date" : { "$numberLong" : "1683000000000" } }, )"
            R"("createdBy" : "u1", )"
            R"("deletedAt" : { "$date" : { "$numberLong" : "1683000100000" } }, )"
            R"("updatedAt" : { "$date" : { "$numberLong" : "1683000050250" } }, )"
            R"("updatedBy" : "u3" })");
  // Empty distribution and type are still written, and so is the false flag.
  EXPECT_EQ(JsonOf(Image{}), R"({"distribution":"","name":"","public":false,"type":"",)"
                             R"("createdAt":"0001-01-01T00:00:00Z","createdBy":"",)"
                             R"("updatedAt":"0001-01-01T00:00:00Z","updatedBy":""})");
}

TEST(ImageTest, Conversions) {
  const user::v1::Image message = ToPB(FullImage());
  EXPECT_EQ(TextOf(message),
            "id: \"i1\"\nname: \"Bookworm\"\ntype: \"netboot\"\npublic: true\n"
            "distribution: \"debian\"\ncompatible_service_ids: \"s1\"\n"
            "compatible_service_ids: \"s2\"\ncreated_at {\n  seconds: 1683000000\n}\n"
            "created_by_user_id: \"u1\"\ndeleted_at {\n  seconds: 1683000100\n}\n"
            "updated_at {\n  seconds: 1683000050\n  nanos: 250000000\n}\n"
            "updated_by_user_id: \"u3\"\n");
  ExpectSameRecord(FullImage(), MessageRoundTrip(FullImage()));

  // Empty optional texts are absent; the flag is always sent.
  const user::v1::Image empty = ToPB(Image{});
  EXPECT_FALSE(empty.has_distribution());
  EXPECT_FALSE(empty.has_type());
  EXPECT_FALSE(empty.has_id());
  // A default Time is sent too: it lies in year 1, far before the Unix epoch, so its seconds are
  // not 0.
  EXPECT_EQ(empty.created_at().seconds(), Time::kZeroUnixSeconds);

  // Images have no deleting user: the message's is neither read nor sent.
  Image image;
  // The record has no field for this identifier, so reading the message and writing it back must
  // lose it.
  FromPB(ParsePB<user::v1::Image>(R"(deleted_by_user_id: "u9")"), image);
  EXPECT_FALSE(ToPB(image).has_deleted_by_user_id());

  const auto list = ImagesFromPB(ImagesToPB({FullImage(), Image{}}));
  ASSERT_EQ(list.size(), 2u);
  ExpectSameRecord(FullImage(), list[0]);
}

TEST(ImageTest, AssignCopiesTheEditableFields) {
  Image stored = FullImage();
  // Distribution, flag and services stay at their defaults here, so the checks below show that
  // Assign clears stored values instead of merging.
  Image request;
  request.id = "other";
  request.name = "Trixie";
  // Neither this creator nor the identifier above may reach the stored image.
  request.created_by_user_id = "intruder";
  stored.Assign(request);
  EXPECT_EQ(stored.id, "i1");
  EXPECT_EQ(stored.name, "Trixie");
  EXPECT_EQ(stored.distribution, "");
  EXPECT_FALSE(stored.is_public);
  EXPECT_TRUE(stored.compatible_service_ids.empty());
  EXPECT_EQ(stored.created_by_user_id, "u1");
  EXPECT_TRUE(stored.deleted_at.has_value());
}

}  // namespace
}  // namespace vornal::model
