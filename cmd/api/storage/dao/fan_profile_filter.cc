#include "cmd/api/storage/dao/fan_profile_filter.h"

namespace vornal::dao {

// The message has no fields.
void FromPB(const user::v1::FanProfileFilter* /*message*/, FanProfileFilter& /*filter*/) {}

user::v1::FanProfileFilter ToPB(const FanProfileFilter& /*filter*/) {
  user::v1::FanProfileFilter message;
  return message;
}

}  // namespace vornal::dao
