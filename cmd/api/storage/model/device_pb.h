#ifndef VORNAL_CMD_API_STORAGE_MODEL_DEVICE_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_DEVICE_PB_H_

#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/model/device.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/chassis_and_device.pb.h"

namespace vornal::model {

// Fills `device` from a message. OEM text that is not a JSON object (the text null gives no
// OEM data) is logged as "Failed parsing OEM data" and answered; the owner, audit and
// reservation fields then stay unset. The configuration is never converted.
absl::Status FromPB(const user::v1::Device& message, Device& device);

// The message of a device, without ancestor lists and Ethernet interfaces. The owner
// one-of always holds a variant (the empty user identifier without an owner). Fails only
// when the OEM data cannot be encoded.
absl::StatusOr<user::v1::Device> ToPB(const Device& device);

// One device per message, in order; a device whose conversion failed is listed as far as
// it was filled.
std::vector<Device> DevicesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::Device>& messages);
// Stops at the first device that does not convert and answers its error.
absl::StatusOr<google::protobuf::RepeatedPtrField<user::v1::Device>> DevicesToPB(
    const std::vector<Device>& devices);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_DEVICE_PB_H_
