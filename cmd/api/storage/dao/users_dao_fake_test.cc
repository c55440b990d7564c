// A contract implemented over real records: callers tell a missing record from a failed
// lookup by the store error alone.
#include <map>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/user.h"
#include "gtest/gtest.h"

namespace vornal::dao {
namespace {

// Holds whole records in a map keyed by identifier, so state lasts across calls on one object.
class FakeUsersDAO : public UsersDAO {
 public:
  absl::Status Create(model::User& user) override {
    // The identifier goes into the caller's record before the copy is stored. It is a fixed text,
    // so a second record without an identifier replaces the first.
    if (user.id.empty()) user.id = "generated";
    users_[user.id] = user;
    return absl::OkStatus();
  }
  absl::StatusOr<bool> SetEmailConfirmed(const std::string&) override {
    return ErrUnsupportedOperation();
  }
  absl::Status DeleteByID(const std::string& id) override {
    // Erasing by key returns how many entries went, 0 or 1, which tells a missing record without a
    // separate lookup.
    return users_.erase(id) == 1 ? absl::OkStatus() : ErrNotFound();
  }
  absl::StatusOr<model::User> FindByEmail(const std::string& email) override {
    for (const auto& [id, user] : users_) {
      if (user.email == email) return user;
    }
    return ErrNotFound();
  }
  absl::StatusOr<model::User> FindByID(const std::string& id) override {
    // The text says "not found" but the code is Unavailable: a caller that matched on the message
    // would take this outage for a missing record.
    if (unavailable_) return absl::UnavailableError("not found");
    const auto it = users_.find(id);
    if (it == users_.end()) return ErrNotFound();
    return it->second;
  }
  absl::StatusOr<model::User> FindByUsername(const std::string&) override {
    return ErrUnsupportedOperation();
  }
  absl::Status Update(model::User& user) override {
    // Checked first because operator[] below would insert a record that does not exist yet.
    if (users_.count(user.id) == 0) return ErrNotFound();
    users_[user.id] = user;
    return absl::OkStatus();
  }

  // Consulted by FindByID alone; the other operations keep answering while it is set.
  bool unavailable_ = false;

 private:
  std::map<std::string, model::User> users_;
};

// What the start-up seeding does with the contract: create the account only when the
// lookup says that none exists.
absl::Status EnsureAdmin(UsersDAO& users) {
  absl::StatusOr<model::User> found = users.FindByID("c9t2r0q4s6p8n1h3k5f7");
  if (found.ok()) return absl::OkStatus();
  // A failed lookup says nothing about the account. Going on to Create here could overwrite an
  // existing one, since the fake's Create assigns by identifier.
  if (!IsErrNotFound(found.status())) return found.status();
  model::User admin;
  admin.id = "c9t2r0q4s6p8n1h3k5f7";
  admin.username = "admin";
  return users.Create(admin);
}

TEST(UsersDAOFakeTest, MissingRecordIsTheStoreErrorNotAnyNotFoundText) {
  FakeUsersDAO fake;
  UsersDAO& users = fake;
  fake.unavailable_ = true;
  EXPECT_EQ(EnsureAdmin(users).code(), absl::StatusCode::kUnavailable);
  fake.unavailable_ = false;
  EXPECT_TRUE(IsErrNotFound(users.FindByEmail("nobody@example.com").status()));
  // The first run that reaches a working store finds no account and creates it.
  ASSERT_TRUE(EnsureAdmin(users).ok());
  absl::StatusOr<model::User> admin = users.FindByID("c9t2r0q4s6p8n1h3k5f7");
  ASSERT_TRUE(admin.ok());
  EXPECT_EQ(admin->username, "admin");
  EXPECT_TRUE(IsErrUnsupportedOperation(users.FindByUsername("admin").status()));
  EXPECT_TRUE(users.DeleteByID("c9t2r0q4s6p8n1h3k5f7").ok());
  EXPECT_TRUE(IsErrNotFound(users.DeleteByID("c9t2r0q4s6p8n1h3k5f7")));
}

}  // namespace
}  // namespace vornal::dao
