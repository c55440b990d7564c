#ifndef VORNAL_CMD_API_STORAGE_MODEL_USER_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_USER_PB_H_

#include "cmd/api/storage/model/user.h"
#include "vornal/user/v1/account.pb.h"

namespace vornal::model {

// Fills `user` from an account message; the password and the groups keep the values the
// record had.
void FromPB(const user::v1::Account& message, User& user);
// The account message of a user, without password and with no groups.
user::v1::Account ToPB(const User& user);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_USER_PB_H_
