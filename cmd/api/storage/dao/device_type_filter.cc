#include "cmd/api/storage/dao/device_type_filter.h"

namespace vornal::dao {

// The message has no fields.
void FromPB(const user::v1::DeviceTypeFilter* /*message*/, DeviceTypeFilter& /*filter*/) {}

user::v1::DeviceTypeFilter ToPB(const DeviceTypeFilter& /*filter*/) {
  user::v1::DeviceTypeFilter message;
  return message;
}

}  // namespace vornal::dao
