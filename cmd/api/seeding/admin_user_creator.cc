/*
 * Seeds the administrator account at start-up from a configured password. The password is hashed
 * first, then the account is looked up by its fixed identifier and either created or, when its
 * stored hash no longer fits, given the new one. Running it again with the same password leaves
 * the store unchanged, and failures go to log::Fatal instead of being returned.
 */
#include "cmd/api/seeding/admin_user_creator.h"

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/settings/settings.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/user.h"
#include "pkg/log/log.h"
#include "pkg/password/password.h"

namespace vornal::app {
namespace {

model::Bytes BytesOf(const std::string& text) { return model::Bytes(text.begin(), text.end()); }

std::string TextOf(const model::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

AdminUserCreator newAdminUserCreator(dao::UsersDAO& usersDAO) {
  log::Trace("newAdminUserCreator()");
  const std::string password = settings::GetString("admin-password");
  // A built-in administrator password would be known to everybody.
  if (password.empty()) {
    log::Fatal("No administrator password: set the option admin-password or ADMIN_PASSWORD");
  }
  CreateOrUpdateAdminUser(usersDAO, password);
  return AdminUserCreator();
}

void CreateOrUpdateAdminUser(dao::UsersDAO& usersDAO, std::string_view password) {
  // Hashed before the store is touched, since both the create and the update path need it; when
  // the stored hash still matches, this one is dropped.
  const absl::StatusOr<std::string> hash = password::HashPassword(password);
  if (!hash.ok()) {
    log::Fatal("Failed hashing password for admin user", {{"error", hash.status()}});
  }

  absl::StatusOr<model::User> found = usersDAO.FindByID(kAdminUserID);
  if (!found.ok()) {
    // Only a definite "not found" may lead to creation; any other lookup error leaves open whether
    // the account exists.
    if (!dao::IsErrNotFound(found.status())) {
      log::Fatal("Failed looking up admin user", {{"error", found.status()}});
    }
    // A record that took the user name while the administrator was missing would only show
    // as a duplicate key: name it, so that the operator knows which record to remove.
    if (const absl::StatusOr<model::User> holder = usersDAO.FindByUsername("admin"); holder.ok()) {
      log::Fatal(absl::StrCat("The record ", holder->id,
                              " holds the administrator's user name \"admin\": rename or remove "
                              "it, then start again"),
                 {{"holder", holder->id}});
    } else if (!dao::IsErrNotFound(holder.status())) {
      log::Fatal("Failed looking up admin user", {{"error", holder.status()}});
    }
    model::User admin;
    admin.id = kAdminUserID;
    admin.username = "admin";
    admin.first = "Admin";
    admin.password = BytesOf(*hash);
    if (const absl::Status status = usersDAO.Create(admin); !status.ok()) {
      log::Fatal("Failed creating new admin user", {{"error", status}});
    }
    return;
  }

  // bcrypt salts each hash, so two hashes of one password differ as text: the stored hash has to
  // be verified against the password, not compared with the new hash.
  if (password::PasswordMatchesHash(TextOf(found->password), password)) return;
  // The record just read is written back with only this field changed, which keeps its other
  // values.
  found->password = BytesOf(*hash);
  if (const absl::Status status = usersDAO.Update(*found); !status.ok()) {
    log::Fatal("Failed updating admin user password", {{"error", status}});
  }
  log::Info("Admin user password has been updated");
}

}  // namespace vornal::app
