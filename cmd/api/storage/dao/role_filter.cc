#include "cmd/api/storage/dao/role_filter.h"

namespace vornal::dao {

// The message has no fields.
void FromPB(const user::v1::RoleFilter* /*message*/, RoleFilter& /*filter*/) {}

user::v1::RoleFilter ToPB(const RoleFilter& /*filter*/) {
  user::v1::RoleFilter message;
  return message;
}

}  // namespace vornal::dao
