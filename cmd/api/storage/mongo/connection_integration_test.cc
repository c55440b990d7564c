#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <string>

#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/mongo/connection.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"
#include "tests/fixtures/servers.h"

namespace vornal::mongo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A lookup by an identifier that no document has.
absl::Status ProbeDevices(const Database& db) {
  absl::StatusOr<std::optional<Document>> found =
      db.GetCollection("devices").FindOne(Document{{"_id", "probe0000000000000000"}});
  if (!found.ok()) return found.status();
  return found->has_value() ? absl::OkStatus() : dao::ErrNotFound();
}

TEST(NewMongoDatabaseTest, ProbesAndLogsTheUrlWithoutSecrets) {
  const std::string base = vornal::testing::MongoUrl();
  const std::string host = base.substr(base.find("://") + 3);
  const std::string name = vornal::testing::UniqueDatabaseName();
  prometheus::Registry registry;
  log::CapturedLog captured;
  std::unique_ptr<Database> db = NewMongoDatabase(
      "mongodb://" + host + "/" + name + "?appname=vornal&serverSelectionTimeoutMS=5000", registry,
      &ProbeDevices);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->name(), name);
  EXPECT_TRUE(captured.Contains("level=info msg=\"Attached to Mongo at mongodb://" + host + "/" +
                                name + "\"\n"));

  // The probe's command is counted under the database's name.
  const std::string text = prometheus::TextSerializer().Serialize(registry.Collect());
  EXPECT_THAT(text,
              HasSubstr("mongo_commands_count{command=\"find\",instance=\"" + name + "\"} 1"));
}

TEST(NewMongoDatabaseTest, TheLogLineNeverShowsCredentials) {
  prometheus::Registry registry;
  log::CapturedLog captured;
  // The probe does not reach the server, so the refused authentication never happens.
  auto probe = [](const Database&) { return dao::ErrNotFound(); };
  std::unique_ptr<Database> db = NewMongoDatabase(
      "mongodb://alice:s3cret@127.0.0.1:1/fleet?authSource=admin&tlsCertificateKeyFilePassword=pw",
      registry, probe);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(captured.Lines().size(), 1u);
  EXPECT_THAT(captured.Lines()[0],
              HasSubstr("msg=\"Attached to Mongo at mongodb://127.0.0.1:1/fleet\""));
  EXPECT_THAT(captured.Lines()[0], Not(HasSubstr("s3cret")));
  EXPECT_THAT(captured.Lines()[0], Not(HasSubstr("pw")));
}

}  // namespace
}  // namespace vornal::mongo
