/*
 * Declares the conversions between SSH keys and their protobuf messages, with lists converted from
 * messages only.
 */
#ifndef VORNAL_CMD_API_STORAGE_MODEL_SSH_KEY_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_SSH_KEY_PB_H_

#include <vector>

#include "cmd/api/storage/model/ssh_key.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/ssh_key.pb.h"

namespace vornal::model {

// Replaces the whole record, so unset message fields clear old values.
void FromPB(const user::v1::SshKey& message, SshKey& ssh_key);
user::v1::SshKey ToPB(const SshKey& ssh_key);

std::vector<SshKey> SshKeysFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::SshKey>& messages);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_SSH_KEY_PB_H_
