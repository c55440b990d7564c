#ifndef VORNAL_CMD_API_STORAGE_MODEL_API_KEY_H_
#define VORNAL_CMD_API_STORAGE_MODEL_API_KEY_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// A key that a client presents as its "Bearer" credential; a call authorized with it acts
// as its creator.
struct ApiKey {
  std::string id;
  std::string key;  // the key value; unique among keys
  std::string description;
  Time created_at;
  std::string created_by_user_id;  // the owner
  // Always stored: null while the key is live.
  std::optional<Time> deleted_at;
  std::string deleted_by_user_id;
  Time updated_at;

  static constexpr auto Fields() {
    return FieldList{
        Field(&ApiKey::id, "id", "_id"),
        Field(&ApiKey::key, "key", "key"),
        Field(&ApiKey::description, "description", "description"),
        Field(&ApiKey::created_at, "createdAt", "createdAt"),
        Field(&ApiKey::created_by_user_id, "createdBy", "createdBy"),
        Field(&ApiKey::deleted_at, "-", "deletedAt"),
        Field(&ApiKey::deleted_by_user_id, "-", "deletedBy,omitempty"),
        Field(&ApiKey::updated_at, "updatedAt", "updatedAt"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_API_KEY_H_
