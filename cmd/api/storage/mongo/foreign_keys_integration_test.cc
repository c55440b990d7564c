/*
 * Runs the reference check against a real database that the fixture fills with a few records of
 * each kind. The tests cover references that pass, the first missing one ending the check, the
 * template that reads a record's relation tags, and a lookup that fails. What was looked up is
 * judged from outside, through the find counter in the metrics and the captured debug log.
 */
#include <string>
#include <vector>

#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/foreign_keys.h"
#include "cmd/api/storage/mongo/mongo_test_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"
#include "pkg/log/log.h"

namespace vornal::mongo {
namespace {

using ::testing::HasSubstr;

// Calls the two checks one after the other, single references first, the same order as
// validateForeignKeys.
absl::Status Check(const Database& db, const std::vector<metadata::BelongsTo>& belongs,
                   const std::vector<metadata::HasMany>& has_many) {
  if (absl::Status status = validateBelongsTos(db, belongs); !status.ok()) return status;
  return validateHasManys(db, has_many);
}

class ForeignKeysTest : public MongoTest {
 protected:
  ForeignKeysTest() : level_(log::GetLevel()) {
    // Missing references are logged at debug level, so the tests would see no lines at a higher
    // one. The old level is kept in level_ and put back by the destructor, because the setting
    // outlives the test.
    log::SetLevel(log::Level::kDebug);
    Insert("chasses", Document{{"_id", "c1"}});
    Insert("chasses", Document{{"_id", "c2"}, {"deletedAt", absl::Now()}, {"deletedBy", "u1"}});
    Insert("facilities", Document{{"_id", "f1"}});
    Insert("users", Document{{"_id", "u1"}});
    Insert("fs.files", Document{{"_id", "file1"}, {"length", std::int64_t{3}}});
    Insert("devices", Document{{"_id", "d1"}, {"agent", "a1"}});
  }
  ~ForeignKeysTest() override { log::SetLevel(level_); }

  // ASSERT_TRUE needs a function returning void and leaves only that function, so a failed insert
  // is reported but the caller goes on.
  void Insert(const char* collection, const Document& doc) {
    ASSERT_TRUE(db_->GetCollection(collection).InsertOne(doc).ok());
  }

  // How many finds the check sent so far.
  std::string Finds() const {
    const std::string text = Metrics();
    // The instance label holds the database name, which limits the count to finds sent to this
    // test's database.
    const std::string key =
        "mongo_commands_count{command=\"find\",instance=\"" + db_->name() + "\"} ";
    const std::size_t at = text.find(key);
    // With no such line in the metrics the count is taken as "0". Otherwise the value is the text
    // from the end of the key to the end of that line.
    return at == std::string::npos
               ? "0"
               : text.substr(at + key.size(), text.find('\n', at) - at - key.size());
  }

  const log::Level level_;
};

TEST_F(ForeignKeysTest, ExistingAndSoftDeletedRecordsPass) {
  const std::vector<metadata::BelongsTo> belongs = {
      {"chassisType", ""}, {"facility", "f1"}, {"user", "u1"}, {"chassis", "c2"}};
  const std::vector<metadata::HasMany> has_many = {
      {"chassis", {"c1", "c2"}}, {"device", {}}, {"fileInfo", {"file1"}}, {"agent", {"a1"}}};
  const absl::Status status = Check(*db_, belongs, has_many);
  // Seven is three single references (f1, u1, c2) plus four list entries (c1, c2, file1, a1).
  EXPECT_TRUE(status.ok()) << status;
  // One lookup per reference; the empty identifier and the empty list are not looked up.
  EXPECT_EQ(Finds(), "7");
}

TEST_F(ForeignKeysTest, AMissingRecordAnswersNotFoundAndStopsTheCheck) {
  struct Case {
    const char* name;
    std::vector<metadata::BelongsTo> belongs;
    std::vector<metadata::HasMany> has_many;
    const char* logged;
  };
  // Several rows hold further references after the missing one, such as "gone" and "x". A check
  // that went on would log more than one line and fail the count below.
  const Case kCases[] = {
      {"missing parent",
       {{"facility", "f1"}, {"chassis", "nope"}, {"user", "gone"}},
       {{"device", {"x"}}},
       R"(level=debug msg="Failed validating belongsTo foreign key" id=nope model=chassis)"},
      {"missing list member",
       {{"facility", "f1"}},
       {{"chassis", {"c1", "lost", "x"}}},
       R"(level=debug msg="Failed validating hasMany foreign key" id=lost model=chassis)"},
      {"empty text in a list",
       {},
       {{"user", {""}}},
       R"(level=debug msg="Failed validating hasMany foreign key" id= model=user)"},
      {"file infos are in fs.files",
       {},
       {{"fileInfos", {"file1", "file2"}}},
       R"(level=debug msg="Failed validating hasMany foreign key" id=file2 model=fileInfos)"},
      {"unknown agent",
       {},
       {{"agent", {"a2"}}},
       R"(level=debug msg="Failed validating hasMany foreign key" id=a2 model=agent)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    log::CapturedLog captured;
    const absl::Status status = Check(*db_, c.belongs, c.has_many);
    EXPECT_TRUE(dao::IsErrNotFound(status)) << status;
    ASSERT_EQ(captured.Lines().size(), 1u);  // only the first dangling reference
    EXPECT_THAT(captured.Lines()[0], HasSubstr(c.logged));
  }
}

TEST_F(ForeignKeysTest, ChecksARecordsRelationTags) {
  // This device has no "agent" key and must still be found, since device references go by "_id".
  Insert("devices", Document{{"_id", "d2"}});
  model::Chassis chassis;
  chassis.facility_id = "f1";
  chassis.owner_user_id = "u1";
  chassis.parent_chassis_id = "c2";  // soft-deleted
  chassis.child_chassis_ids = {"c1"};
  chassis.device_ids = {"d1", "d2"};
  EXPECT_TRUE(validateForeignKeys(*db_, chassis).ok());

  chassis.tag_ids = {"t1"};
  // Capturing starts after the passing check, so the line found below comes from the missing tag.
  log::CapturedLog captured;
  EXPECT_EQ(validateForeignKeys(*db_, chassis), dao::ErrNotFound());
  EXPECT_TRUE(captured.Contains("id=t1 model=tag"));
}

TEST_F(ForeignKeysTest, AFailedLookupIsAnsweredAsItIs) {
  // The facility f1 does exist, so the check can fail only through the injected error. Code 2 has
  // no mapping of its own, hence kUnknown below.
  FailNext(Document{{"command", "find"}, {"collection", "facilities"}, {"code", 2}});
  log::CapturedLog captured;
  const absl::Status status =
      validateBelongsTos(*db_, std::vector<metadata::BelongsTo>{{"facility", "f1"}});
  EXPECT_EQ(status.code(), absl::StatusCode::kUnknown) << status;
  EXPECT_FALSE(dao::IsErrNotFound(status));
  EXPECT_TRUE(captured.Lines().empty());
}

}  // namespace
}  // namespace vornal::mongo
