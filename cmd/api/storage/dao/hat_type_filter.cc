#include "cmd/api/storage/dao/hat_type_filter.h"

namespace vornal::dao {

// The message has no fields.
void FromPB(const user::v1::HatTypeFilter* /*message*/, HatTypeFilter& /*filter*/) {}

user::v1::HatTypeFilter ToPB(const HatTypeFilter& /*filter*/) {
  user::v1::HatTypeFilter message;
  return message;
}

}  // namespace vornal::dao
