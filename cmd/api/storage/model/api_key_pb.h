#ifndef VORNAL_CMD_API_STORAGE_MODEL_API_KEY_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_API_KEY_PB_H_

#include <vector>

#include "cmd/api/storage/model/api_key.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/api_key.pb.h"

namespace vornal::model {

// The key value travels as the message's plain `private_key`, both ways.
void FromPB(const user::v1::ApiKey& message, ApiKey& api_key);
user::v1::ApiKey ToPB(const ApiKey& api_key);

std::vector<ApiKey> ApiKeysFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::ApiKey>& messages);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_API_KEY_PB_H_
