#ifndef VORNAL_CMD_API_SEEDING_ADMIN_USER_CREATOR_H_
#define VORNAL_CMD_API_SEEDING_ADMIN_USER_CREATOR_H_

#include <string_view>

#include "cmd/api/storage/model/well_known_ids.h"

namespace vornal::dao {
class UsersDAO;
}  // namespace vornal::dao

namespace vornal::app {

// The administrator account's fixed identifier, by which other parts recognise it.
using model::kAdminUserID;

// Marks that the administrator account has been seeded; holds nothing.
struct AdminUserCreator {};

// Seeds the administrator account with the password of the setting `admin-password`, which
// has no built-in value: an empty one ends the start-up with a fatal line.
AdminUserCreator newAdminUserCreator(dao::UsersDAO& usersDAO);

// Makes sure the account "admin" (identifier kAdminUserID, first name "Admin") exists with a
// bcrypt hash of `password`: creates it when missing, replaces a stored hash that does not
// verify `password` (logging "Admin user password has been updated") and otherwise writes
// nothing. Everything else of a found account, its deletion too, stays as it is. A password
// that cannot be hashed (over 72 bytes, a NUL) and every store failure end the process with a
// fatal line.
void CreateOrUpdateAdminUser(dao::UsersDAO& usersDAO, std::string_view password);

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_SEEDING_ADMIN_USER_CREATOR_H_
