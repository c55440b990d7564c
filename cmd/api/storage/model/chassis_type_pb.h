#ifndef VORNAL_CMD_API_STORAGE_MODEL_CHASSIS_TYPE_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_CHASSIS_TYPE_PB_H_

#include <vector>

#include "cmd/api/storage/model/chassis_type.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/chassis_type.pb.h"

namespace vornal::model {

// Absent numbers read as 0 and false; a capacity above 255 is held as 255.
void FromPB(const user::v1::ChassisCapabilities& message, ChassisCapabilities& capabilities);

// The capabilities are reset first and then taken from the message's, when it has them.
void FromPB(const user::v1::ChassisType& message, ChassisType& chassis_type);
// The capabilities message is always present.
user::v1::ChassisType ToPB(const ChassisType& chassis_type);

std::vector<ChassisType> ChassisTypesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::ChassisType>& messages);
google::protobuf::RepeatedPtrField<user::v1::ChassisType> ChassisTypesToPB(
    const std::vector<ChassisType>& chassis_types);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_CHASSIS_TYPE_PB_H_
