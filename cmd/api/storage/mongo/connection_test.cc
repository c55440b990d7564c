#include "cmd/api/storage/mongo/connection.h"

#include <prometheus/registry.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "cmd/api/storage/dao/store_errors.h"
#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

// Sets (or, for null, unsets) both URL variables for the test's duration.
class UrlVariables {
 public:
  UrlVariables(const char* mongo_url, const char* mongodb_uri) {
    Set("MONGO_URL", mongo_url);
    Set("MONGODB_URI", mongodb_uri);
  }
  ~UrlVariables() {
    unsetenv("MONGO_URL");
    unsetenv("MONGODB_URI");
  }

 private:
  static void Set(const char* name, const char* value) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
};

TEST(DiscoverMongoURLTest, TakesTheFirstVariableThatIsSet) {
  struct Case {
    const char* name;
    const char* mongo_url;
    const char* mongodb_uri;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"both set", "mongodb://a/one", "mongodb://b/two", "mongodb://a/one"},
      {"first empty", "", "mongodb://b/two", "mongodb://b/two"},
      {"only second", nullptr, "mongodb://b/two", "mongodb://b/two"},
      {"neither", nullptr, nullptr, std::nullopt},
      {"both empty", "", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UrlVariables vars(c.mongo_url, c.mongodb_uri);
    const std::optional<MongoUrl> url = DiscoverMongoURL();
    ASSERT_EQ(url.has_value(), c.want.has_value());
    if (url.has_value()) {
      EXPECT_EQ(url->text, *c.want);
    }
  }
}

TEST(DiscoverMongoURLDeathTest, AMalformedFirstVariableIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  UrlVariables vars("mongodb://u:p%zz@db/fleet", "mongodb://b/two");
  EXPECT_EXIT(DiscoverMongoURL(), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Failed parsing MONGO_URL\" error=");
}

TEST(NewMongoDatabaseDeathTest, MalformedUrlsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  prometheus::Registry registry;
  auto never = [](const Database&) { return dao::ErrNotFound(); };
  for (const char* url : {"mongodb://db/fl%zz", "mongodb://db:27017", "mongodb://db/"}) {
    SCOPED_TRACE(url);
    EXPECT_EXIT(NewMongoDatabase(url, registry, never), ::testing::ExitedWithCode(1),
                "level=fatal msg=\"Malformed Mongo URL\" error=");
  }
  EXPECT_EXIT(NewMongoDatabase("http://db/fleet", registry, never), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Failed connecting to MongoDB\"\n");
}

TEST(NewMongoDatabaseDeathTest, AProbeThatFindsSomethingOrFailsIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  prometheus::Registry registry;
  // The pool connects lazily and these probes send nothing, so no server is needed.
  auto found = [](const Database&) { return absl::OkStatus(); };
  EXPECT_EXIT(NewMongoDatabase("mongodb://127.0.0.1:1/fleet", registry, found),
              ::testing::ExitedWithCode(1), "level=fatal msg=\"Failed connecting to MongoDB\"\n");
  auto failed = [](const Database&) { return absl::UnavailableError("no server"); };
  EXPECT_EXIT(NewMongoDatabase("mongodb://127.0.0.1:1/fleet", registry, failed),
              ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Failed connecting to MongoDB\" error=\"no server\"\n");
}

TEST(ConnectMongoDatabaseTest, NamesTheDatabaseFromThePath) {
  prometheus::Registry registry;
  // The pool connects lazily, so nothing needs to listen here.
  absl::StatusOr<std::unique_ptr<Database>> db =
      ConnectMongoDatabase(*ParseMongoUrl("mongodb://127.0.0.1:1/fleet"), registry);
  ASSERT_TRUE(db.ok()) << db.status();
  EXPECT_EQ((*db)->name(), "fleet");
  EXPECT_EQ((*db)->GetCollection("chasses").name(), "chasses");
  EXPECT_EQ(ConnectMongoDatabase(*ParseMongoUrl("mongodb://127.0.0.1:1"), registry).status().code(),
            absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace vornal::mongo
