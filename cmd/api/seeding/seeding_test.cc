// The seeding of the administrator and of the default subscription over contract doubles, so
// that every store answer, failures included, can be given.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "cmd/api/seeding/admin_user_creator.h"
#include "cmd/api/seeding/default_subscription_creator.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/subscriptions_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/subscription.h"
#include "cmd/api/storage/model/user.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"
#include "pkg/password/password.h"

namespace vornal::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string TextOf(const model::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Users by identifier; each operation can be made to fail.
class FakeUsersDAO : public dao::UsersDAO {
 public:
  std::map<std::string, model::User> users;
  std::vector<std::string> writes;  // "create <id>", "update <id>"
  std::optional<absl::Status> find_failure, create_failure, update_failure;

  absl::StatusOr<model::User> FindByID(const std::string& id) override {
    if (find_failure) return *find_failure;
    const auto it = users.find(id);
    if (it == users.end()) return dao::ErrNotFound();
    return it->second;
  }
  absl::Status Create(model::User& user) override {
    if (create_failure) return *create_failure;
    writes.push_back("create " + user.id);
    users[user.id] = user;
    return absl::OkStatus();
  }
  absl::Status Update(model::User& user) override {
    if (update_failure) return *update_failure;
    writes.push_back("update " + user.id);
    users[user.id] = user;
    return absl::OkStatus();
  }
  absl::Status DeleteByID(const std::string&) override { return dao::ErrUnsupportedOperation(); }
  absl::StatusOr<bool> SetEmailConfirmed(const std::string&) override {
    return dao::ErrUnsupportedOperation();
  }
  absl::StatusOr<model::User> FindByEmail(const std::string&) override {
    return dao::ErrUnsupportedOperation();
  }
  absl::StatusOr<model::User> FindByUsername(const std::string& username) override {
    if (find_failure) return *find_failure;
    for (const auto& [id, user] : users) {
      if (user.username == username) return user;
    }
    return dao::ErrNotFound();
  }
};

class FakeSubscriptionsDAO : public dao::SubscriptionsDAO {
 public:
  std::map<std::string, model::Subscription> subscriptions;
  int creates = 0;
  std::optional<absl::Status> find_failure, create_failure;

  absl::StatusOr<model::Subscription> FindByID(const std::string& id) override {
    if (find_failure) return *find_failure;
    const auto it = subscriptions.find(id);
    if (it == subscriptions.end()) return dao::ErrNotFound();
    return it->second;
  }
  absl::Status Create(model::Subscription& subscription) override {
    if (create_failure) return *create_failure;
    ++creates;
    subscriptions[subscription.id] = subscription;
    return absl::OkStatus();
  }
  absl::Status DeleteByID(const std::string&) override { return dao::ErrUnsupportedOperation(); }
  absl::StatusOr<std::vector<model::Subscription>> FindAll() override {
    return dao::ErrUnsupportedOperation();
  }
  absl::StatusOr<std::vector<model::Subscription>> FindAllWhere(
      const model::Subscription*) override {
    return dao::ErrUnsupportedOperation();
  }
};

TEST(AdminUserCreatorTest, CreatesTheAccountInAnEmptyStore) {
  FakeUsersDAO users;
  log::CapturedLog captured;
  CreateOrUpdateAdminUser(users, "first-password");
  ASSERT_THAT(users.writes, ElementsAre("create c9t2r0q4s6p8n1h3k5f7"));
  const model::User& admin = users.users.at(kAdminUserID);
  EXPECT_EQ(admin.username, "admin");
  EXPECT_EQ(admin.first, "Admin");
  EXPECT_EQ(admin.email, "");
  EXPECT_FALSE(admin.email_confirmed);
  EXPECT_TRUE(admin.team_ids.empty() && admin.group_ids.empty() && admin.role_ids.empty());
  EXPECT_EQ(TextOf(admin.password).substr(0, 7), "$2b$10$");
  EXPECT_TRUE(password::PasswordMatchesHash(TextOf(admin.password), "first-password"));
  EXPECT_FALSE(captured.Contains("updated"));
}

TEST(AdminUserCreatorTest, ReappliesThePasswordOnlyWhenItChanged) {
  const absl::StatusOr<std::string> first_hash = password::HashPassword("first-password");
  ASSERT_TRUE(first_hash.ok());
  struct Case {
    const char* name;
    std::string stored_hash;
    bool deleted;
    const char* password;
    bool want_update;
  };
  const Case kCases[] = {
      {"same password", *first_hash, false, "first-password", false},
      {"another password", *first_hash, false, "second-password", true},
      {"stored value not a bcrypt hash", "first-password", false, "first-password", true},
      {"no stored password", "", false, "first-password", true},
      {"soft-deleted account", *first_hash, true, "second-password", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeUsersDAO users;
    model::User stored;
    stored.id = kAdminUserID;
    stored.username = "admin";
    stored.first = "Renamed";
    stored.email = "root@example.test";
    stored.password = model::Bytes(c.stored_hash.begin(), c.stored_hash.end());
    if (c.deleted) stored.deleted_at = model::Time();
    users.users[kAdminUserID] = stored;

    log::CapturedLog captured;
    CreateOrUpdateAdminUser(users, c.password);
    const model::User& admin = users.users.at(kAdminUserID);
    EXPECT_TRUE(password::PasswordMatchesHash(TextOf(admin.password), c.password));
    EXPECT_EQ(captured.Contains("level=info msg=\"Admin user password has been updated\""),
              c.want_update);
    if (c.want_update) {
      EXPECT_THAT(users.writes, ElementsAre("update c9t2r0q4s6p8n1h3k5f7"));
    } else {
      EXPECT_THAT(users.writes, IsEmpty());
    }
    // Nothing but the password is reset.
    EXPECT_EQ(admin.first, "Renamed");
    EXPECT_EQ(admin.email, "root@example.test");
    EXPECT_EQ(admin.deleted_at.has_value(), c.deleted);
  }
}

TEST(AdminUserCreatorDeathTest, FailuresEndTheStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const absl::Status down = absl::UnavailableError("store is down");
  model::User stored;
  stored.id = kAdminUserID;
  struct Case {
    const char* name;
    std::string password;
    std::optional<absl::Status> find_failure, create_failure, update_failure;
    bool exists;
    const char* want;
    const char* squatter = "";  // identifier of another record named "admin"
  };
  const Case kCases[] = {
      {"73-byte password",
       std::string(73, 'p'),
       {},
       {},
       {},
       false,
       "level=fatal msg=\"Failed hashing password for admin user\" error=\"password length "
       "exceeds 72 bytes\""},
      {"password with NUL",
       std::string("ab\0cd", 5),
       {},
       {},
       {},
       false,
       "msg=\"Failed hashing password for admin user\""},
      {"lookup fails",
       "pw",
       down,
       {},
       {},
       false,
       "level=fatal msg=\"Failed looking up admin user\" error=\"store is down\""},
      {"look-alike of not found",
       "pw",
       absl::NotFoundError("not found"),
       {},
       {},
       false,
       "msg=\"Failed looking up admin user\""},
      {"create fails",
       "pw",
       {},
       absl::AlreadyExistsError("duplicate key: username"),
       {},
       false,
       "level=fatal msg=\"Failed creating new admin user\" error=\"duplicate key: username\""},
      {"update fails",
       "pw",
       {},
       {},
       down,
       true,
       "level=fatal msg=\"Failed updating admin user password\" error=\"store is down\""},
      {"another record holds the user name",
       "pw",
       {},
       {},
       {},
       false,
       "level=fatal msg=\"The record c0squatter0000000000 holds the administrator's user name "
       "\\\"admin\\\": rename or remove it, then start again\" holder=c0squatter0000000000",
       "c0squatter0000000000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeUsersDAO users;
    users.find_failure = c.find_failure;
    users.create_failure = c.create_failure;
    users.update_failure = c.update_failure;
    if (c.exists) users.users[kAdminUserID] = stored;
    if (*c.squatter != '\0') {
      users.users[c.squatter].id = c.squatter;
      users.users[c.squatter].username = "admin";
    }
    EXPECT_EXIT(CreateOrUpdateAdminUser(users, c.password), ::testing::ExitedWithCode(1),
                ::testing::HasSubstr(c.want));
  }
}

TEST(DefaultSubscriptionCreatorTest, CreatesItOnceAndNeverChangesIt) {
  FakeSubscriptionsDAO subscriptions;
  newDefaultSubscriptionCreator(subscriptions);
  ASSERT_EQ(subscriptions.creates, 1);
  model::Subscription& created = subscriptions.subscriptions.at(kDefaultSubscriptionID);
  EXPECT_EQ(created.metric_family_regex, "^node_|^process_");
  EXPECT_EQ(created.capture_interval_millis, 10000u);
  EXPECT_EQ(created.created_by_user_id, kAdminUserID);

  created.metric_family_regex = "^go_";
  created.deleted_at = model::Time();
  newDefaultSubscriptionCreator(subscriptions);
  EXPECT_EQ(subscriptions.creates, 1);
  EXPECT_EQ(subscriptions.subscriptions.at(kDefaultSubscriptionID).metric_family_regex, "^go_");
}

TEST(DefaultSubscriptionCreatorDeathTest, FailuresEndTheStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    FakeSubscriptionsDAO subscriptions;
    subscriptions.find_failure = absl::UnavailableError("store is down");
    EXPECT_EXIT(newDefaultSubscriptionCreator(subscriptions), ::testing::ExitedWithCode(1),
                ::testing::HasSubstr("level=fatal msg=\"Failed looking up default subscription\" "
                                     "error=\"store is down\""));
  }
  {
    FakeSubscriptionsDAO subscriptions;
    subscriptions.create_failure = absl::UnavailableError("store is down");
    EXPECT_EXIT(newDefaultSubscriptionCreator(subscriptions), ::testing::ExitedWithCode(1),
                ::testing::HasSubstr("level=fatal msg=\"Failed creating default subscription\" "
                                     "error=\"store is down\""));
  }
}

}  // namespace
}  // namespace vornal::app
