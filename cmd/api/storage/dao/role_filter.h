#ifndef VORNAL_CMD_API_STORAGE_DAO_ROLE_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_ROLE_FILTER_H_

#include "vornal/user/v1/role.pb.h"

namespace vornal::dao {

// A role listing has no conditions.
struct RoleFilter {};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::RoleFilter* message, RoleFilter& filter);
// The message of the same fields.
user::v1::RoleFilter ToPB(const RoleFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_ROLE_FILTER_H_
