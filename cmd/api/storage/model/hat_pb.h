/*
 * Declares the conversions between HAT records and protobuf messages, singly and in lists.
 */
#ifndef VORNAL_CMD_API_STORAGE_MODEL_HAT_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_HAT_PB_H_

#include <vector>

#include "cmd/api/storage/model/hat.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/hat.pb.h"

namespace vornal::model {

// Replaces all members of hat, so values missing from the message do not survive from before.
void FromPB(const user::v1::Hat& message, Hat& hat);
user::v1::Hat ToPB(const Hat& hat);

std::vector<Hat> HatsFromPB(const google::protobuf::RepeatedPtrField<user::v1::Hat>& messages);
google::protobuf::RepeatedPtrField<user::v1::Hat> HatsToPB(const std::vector<Hat>& hats);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_HAT_PB_H_
