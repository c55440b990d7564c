/*
 * Declares the conversions between roles and their protobuf messages. FromPB overwrites every
 * field of the role passed in, the identifier included, so nothing set beforehand survives.
 */
#ifndef VORNAL_CMD_API_STORAGE_MODEL_ROLE_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_ROLE_PB_H_

#include <vector>

#include "cmd/api/storage/model/role.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/role.pb.h"

namespace vornal::model {

void FromPB(const user::v1::Role& message, Role& role);
user::v1::Role ToPB(const Role& role);

std::vector<Role> RolesFromPB(const google::protobuf::RepeatedPtrField<user::v1::Role>& messages);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_ROLE_PB_H_
