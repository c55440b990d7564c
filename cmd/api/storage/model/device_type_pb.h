/*
 * Declares the conversions between the device type record and its user API message, singly and in
 * lists.
 */
#ifndef VORNAL_CMD_API_STORAGE_MODEL_DEVICE_TYPE_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_DEVICE_TYPE_PB_H_

#include <vector>

#include "cmd/api/storage/model/device_type.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/device_type.pb.h"

namespace vornal::model {

// Overwrites every member of `device_type`, so no earlier value survives.
void FromPB(const user::v1::DeviceType& message, DeviceType& device_type);
user::v1::DeviceType ToPB(const DeviceType& device_type);

// Length and order are kept.
std::vector<DeviceType> DeviceTypesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::DeviceType>& messages);
google::protobuf::RepeatedPtrField<user::v1::DeviceType> DeviceTypesToPB(
    const std::vector<DeviceType>& device_types);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_DEVICE_TYPE_PB_H_
