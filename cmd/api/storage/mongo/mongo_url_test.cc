/*
 * Runs `ParseMongoUrl` over tables of accepted and refused texts. Accepted URLs are checked
 * through the database name, the redacted form and the decoded credentials; refused ones through
 * the status code and the message.
 */
#include "cmd/api/storage/mongo/mongo_url.h"

#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

TEST(MongoUrlTest, ParsesConnectionUrls) {
  struct Case {
    const char* name;
    const char* text;
    const char* database;
    const char* redacted;
    const char* user;
    const char* password;
  };
  const Case kCases[] = {
      {"plain", "mongodb://127.0.0.1:27017/fleet", "fleet", "mongodb://127.0.0.1:27017/fleet", "",
       ""},
      {"credentials and options", "mongodb://alice:s%40cret@db:27017/fleet?authSource=admin&x=1",
       "fleet", "mongodb://db:27017/fleet", "alice", "s@cret"},
      {"replica set", "mongodb://u@db1:27017,db2:27018/fleet?replicaSet=rs0", "fleet",
       "mongodb://db1:27017,db2:27018/fleet", "u", ""},
      {"srv", "mongodb+srv://u:p@cluster.example.net/fleet", "fleet",
       "mongodb+srv://cluster.example.net/fleet", "u", "p"},
      {"no path", "mongodb://db:27017", "", "mongodb://db:27017", "", ""},
      {"root path", "mongodb://db/?w=1", "", "mongodb://db/", "", ""},
      {"escaped path", "mongodb://db/fl%65et", "fleet", "mongodb://db/fl%65et", "", ""},
      {"opaque", "db:27017/fleet", "", "db://", "", ""},
      {"ipv6", "mongodb://[::1]:27017/fleet", "fleet", "mongodb://[::1]:27017/fleet", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<MongoUrl> url = ParseMongoUrl(c.text);
    // The checks below dereference `url`, so a failed parse must end the test here.
    ASSERT_TRUE(url.ok()) << url.status();
    EXPECT_EQ(url->text, c.text);
    EXPECT_EQ(url->DatabaseName(), c.database);
    EXPECT_EQ(url->Redacted(), c.redacted);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
  }
}

TEST(MongoUrlTest, RefusesTextThatIsNoUrl) {
  struct Case {
    const char* name;
    const char* text;
  };
  // The refusals come from different steps: "%zz" is no hex escape, "%e" is cut short, "27x17" has
  // a letter in the port, and a tab is below 0x20.
  const Case kCases[] = {
      {"bad escape in password", "mongodb://u:p%zz@db/fleet"},
      {"bad escape in path", "mongodb://db/fl%e"},
      {"bad port", "mongodb://db:27x17/fleet"},
      {"no scheme", "://db/fleet"},
      {"control character", "mongodb://db/fle\tet"},
      {"empty", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const absl::StatusOr<MongoUrl> url = ParseMongoUrl(c.text);
    EXPECT_EQ(url.status().code(), absl::StatusCode::kInvalidArgument);
    // The error never repeats the user information.
    EXPECT_EQ(url.status().message().find("p%zz"), absl::string_view::npos);
  }
}

}  // namespace
}  // namespace vornal::mongo
