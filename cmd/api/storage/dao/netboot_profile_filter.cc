#include "cmd/api/storage/dao/netboot_profile_filter.h"

namespace vornal::dao {

// The message has no fields.
void FromPB(const user::v1::NetbootProfileFilter* /*message*/, NetbootProfileFilter& /*filter*/) {}

user::v1::NetbootProfileFilter ToPB(const NetbootProfileFilter& /*filter*/) {
  user::v1::NetbootProfileFilter message;
  return message;
}

}  // namespace vornal::dao
