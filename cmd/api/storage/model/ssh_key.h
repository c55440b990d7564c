#ifndef VORNAL_CMD_API_STORAGE_MODEL_SSH_KEY_H_
#define VORNAL_CMD_API_STORAGE_MODEL_SSH_KEY_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// A user's SSH public key, installed on the devices of the user's service instances. The
// creator is the owner; keys have no editor.
struct SshKey {
  std::string id;
  // MD5 fingerprint of the public key in colon-separated hexadecimal, set by the user
  // service; unique among keys.
  std::string fingerprint;
  std::string name;
  std::string public_key;  // one authorized-keys line; unique among keys
  Time created_at;
  std::string created_by_user_id;
  std::optional<Time> deleted_at;
  std::string deleted_by_user_id;
  Time updated_at;

  static constexpr auto Fields() {
    return FieldList{
        Field(&SshKey::id, "id", "_id"),
        Field(&SshKey::fingerprint, "fingerprint", "fingerprint"),
        Field(&SshKey::name, "name", "name"),
        Field(&SshKey::public_key, "publicKey", "publicKey"),
        Field(&SshKey::created_at, "createdAt", "createdAt"),
        Field(&SshKey::created_by_user_id, "createdBy", "createdBy"),
        Field(&SshKey::deleted_at, "-", "deletedAt,omitempty"),
        Field(&SshKey::deleted_by_user_id, "-", "deletedBy,omitempty"),
        Field(&SshKey::updated_at, "updatedAt", "updatedAt"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_SSH_KEY_H_
