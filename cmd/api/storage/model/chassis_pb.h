#ifndef VORNAL_CMD_API_STORAGE_MODEL_CHASSIS_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_CHASSIS_PB_H_

#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/model/chassis.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/chassis_and_device.pb.h"

namespace vornal::model {

// Fills `chassis` from a message (ancestor lists included). Fails only on OEM data that is
// not a JSON object (the text null gives no OEM data); the owner and audit fields then stay
// unset.
absl::Status FromPB(const user::v1::Chassis& message, Chassis& chassis);

// The message of a chassis, without ancestor lists (the user service adds those). Fails
// only when the OEM data cannot be encoded.
absl::StatusOr<user::v1::Chassis> ToPB(const Chassis& chassis);

// One chassis per message, in order; a chassis whose conversion failed is listed as far as
// it was filled.
std::vector<Chassis> ChassesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::Chassis>& messages);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_CHASSIS_PB_H_
