#ifndef VORNAL_CMD_API_STORAGE_DAO_DEVICE_TYPE_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_DEVICE_TYPE_FILTER_H_

#include "vornal/user/v1/device_type.pb.h"

namespace vornal::dao {

// A device-type listing has no conditions.
struct DeviceTypeFilter {};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::DeviceTypeFilter* message, DeviceTypeFilter& filter);
// The message of the same fields.
user::v1::DeviceTypeFilter ToPB(const DeviceTypeFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_DEVICE_TYPE_FILTER_H_
