#ifndef VORNAL_CMD_API_STORAGE_MODEL_HAT_TYPE_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_HAT_TYPE_PB_H_

#include <vector>

#include "cmd/api/storage/model/hat_type.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/hat_type.pb.h"

namespace vornal::model {

// Does nothing: the capabilities have no fields.
void FromPB(const user::v1::HatCapabilities& message, HatCapabilities& capabilities);

// The capabilities message is neither read nor sent.
void FromPB(const user::v1::HatType& message, HatType& hat_type);
user::v1::HatType ToPB(const HatType& hat_type);

std::vector<HatType> HatTypesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::HatType>& messages);
google::protobuf::RepeatedPtrField<user::v1::HatType> HatTypesToPB(
    const std::vector<HatType>& hat_types);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_HAT_TYPE_PB_H_
