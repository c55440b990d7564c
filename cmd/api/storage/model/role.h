#ifndef VORNAL_CMD_API_STORAGE_MODEL_ROLE_H_
#define VORNAL_CMD_API_STORAGE_MODEL_ROLE_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// A catalogue role that users hold.
struct Role {
  std::string id;
  std::string name;
  std::string display_name;
  Time created_at;
  std::string created_by_user_id;
  std::optional<Time> deleted_at;
  Time updated_at;
  std::string updated_by_user_id;

  // Copies the two names.
  void Assign(const Role& other);
  // False when `other` is null; else whether the name and the display name are equal.
  bool Equals(const Role* other) const;

  static constexpr auto Fields() {
    return FieldList{
        Field(&Role::id, "id,omitempty", "_id,omitempty"),
        Field(&Role::name, "name", "name"),
        Field(&Role::display_name, "displayName", "displayName"),
        Field(&Role::created_at, "createdAt", "createdAt"),
        Field(&Role::created_by_user_id, "createdBy", "createdBy"),
        Field(&Role::deleted_at, "-", "deletedAt,omitempty"),
        Field(&Role::updated_at, "updatedAt", "updatedAt"),
        Field(&Role::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_ROLE_H_
