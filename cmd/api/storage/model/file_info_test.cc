/*
 * Tests the JSON form, message conversions and digests of stored files, and the conversions of
 * file groups. Input messages are written in protobuf text format.
 */
#include "cmd/api/storage/model/file_info.h"

#include "absl/strings/escaping.h"
#include "cmd/api/storage/model/file_group.h"
#include "cmd/api/storage/model/file_group_pb.h"
#include "cmd/api/storage/model/file_info_pb.h"
#include "cmd/api/storage/model/record_test_util.h"
#include "gtest/gtest.h"

namespace vornal::model {
namespace {

// Turns a digest into lowercase hex so that known MD5 values can be written as literals and a
// failure prints readable text.
std::string Hex(const Md5Digest& digest) {
  return absl::BytesToHexString(
      absl::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

TEST(FileInfoTest, JsonAndMessages) {
  FileInfo f;
  f.id = "f1";
  // The empty file name is dropped by omitempty, while a zero size and a zero creation time are
  // still written.
  EXPECT_EQ(JsonOf(f), R"({"id":"f1","size":0,"createdAt":"0001-01-01T00:00:00Z"})");
  const user::v1::FileInfo user_message = ToUserPB(f);
  const agent::v1::FileInfo agent_message = ToAgentPB(f);
  EXPECT_EQ(user_message.filename(), "");
  // Equal bytes show that the user and agent messages encode this record alike.
  EXPECT_EQ(user_message.SerializeAsString(), agent_message.SerializeAsString());
  FileInfo back;
  // Set beforehand to show that FromUserPB leaves the creation time alone.
  back.created_at = Time::FromUnix(9);
  FromUserPB(ParsePB<user::v1::FileInfo>(R"(id: "x" size: 12 filename: "a.txt")"), back);
  EXPECT_EQ(back.filename, "a.txt");
  EXPECT_EQ(back.size, 12u);
  EXPECT_EQ(back.created_at, Time::FromUnix(9));
}

TEST(FileInfoTest, Digests) {
  // Empty contents have a digest too, the well-known MD5 of no input.
  EXPECT_EQ(Hex(FileInfo::ComputeHashForContents("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Hex(FileInfo::ComputeHashForContents("hello")), "5d41402abc4b2a76b9719d911017c592");
  FileInfo a;
  a.filename = "a.txt";
  a.size = 12;
  // Name and size are joined without a separator, so a name that ends in digits can
  // collide with a shorter name and a longer size.
  FileInfo b;
  b.filename = "a.txt1";
  b.size = 2;
  // Both sides hash the text "a.txt12".
  EXPECT_EQ(a.ComputeHash(), b.ComputeHash());
  FileInfo c;
  c.filename = "a.tx";
  c.size = 112;
  // Here the texts differ: "a.txt12" against "a.tx112".
  EXPECT_NE(a.ComputeHash(), c.ComputeHash());
  EXPECT_EQ(Hex(a.ComputeHash()), Hex(Md5("a.txt12")));
  FileInfo zero;
  // Without a name and with size 0 the hashed text is "0", not the empty text.
  EXPECT_EQ(Hex(zero.ComputeHash()), Hex(Md5("0")));
}

TEST(FileGroupTest, Conversions) {
  FileGroup g;
  // The file identifiers come as b, a, so that any sorting on the way would show.
  FromPB(ParsePB<user::v1::FileGroup>(R"(id: "g1" name: "boot" description: "" )"
                                      R"(file_info_ids: "b" file_info_ids: "a")"),
         g);
  EXPECT_EQ(JsonOf(g),
            R"({"id":"g1","fileInfos":["b","a"],"name":"boot","createdAt":"0001-01-01T00:00:00Z",)"
            R"("createdBy":"","updatedAt":"0001-01-01T00:00:00Z","updatedBy":""})");
  const user::v1::FileGroup message = ToPB(g);
  // The description was present but empty on input. The record keeps only the text, so that
  // presence is lost and ToPB leaves the field unset.
  EXPECT_FALSE(message.has_description());
  FileGroup back;
  FromPB(message, back);
  EXPECT_EQ(back.description, "");
  EXPECT_EQ(JsonOf(back), JsonOf(g));
  FileGroup stored;
  stored.id = "keep";
  stored.Assign(g);
  EXPECT_EQ(stored.file_info_ids, g.file_info_ids);
  EXPECT_EQ(stored.id, "keep");
  EXPECT_EQ(FileGroupsFromPB(FileGroupsToPB({g}))[0].name, "boot");
}

}  // namespace
}  // namespace vornal::model
