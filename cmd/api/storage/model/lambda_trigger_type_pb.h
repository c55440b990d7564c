/*
 * Declares the conversions between trigger type records and their protobuf messages, singly and as
 * lists.
 */
#ifndef VORNAL_CMD_API_STORAGE_MODEL_LAMBDA_TRIGGER_TYPE_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_LAMBDA_TRIGGER_TYPE_PB_H_

#include <vector>

#include "cmd/api/storage/model/lambda_trigger_type.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/lambda_trigger_type.pb.h"

namespace vornal::model {

// Overwrites every field of `trigger_type`, whatever it held before.
void FromPB(const user::v1::LambdaTriggerType& message, LambdaTriggerType& trigger_type);
// Both times are put in the message in every case, the user ids only when not empty.
user::v1::LambdaTriggerType ToPB(const LambdaTriggerType& trigger_type);

std::vector<LambdaTriggerType> LambdaTriggerTypesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::LambdaTriggerType>& messages);
google::protobuf::RepeatedPtrField<user::v1::LambdaTriggerType> LambdaTriggerTypesToPB(
    const std::vector<LambdaTriggerType>& trigger_types);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_LAMBDA_TRIGGER_TYPE_PB_H_
