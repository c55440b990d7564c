#ifndef VORNAL_CMD_API_STORAGE_MODEL_ACTION_H_
#define VORNAL_CMD_API_STORAGE_MODEL_ACTION_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// A request to carry out a verb on one or more devices, with free-form text parameters.
// No message carries it; actions have no update time or editor.
struct Action {
  std::string id;
  List<std::string> device_ids;
  TextMap metadata;  // the parameters
  std::string verb;
  Time created_at;
  std::string created_by_user_id;
  std::optional<Time> deleted_at;
  std::string deleted_by_user_id;

  static constexpr auto Fields() {
    return FieldList{
        Field(&Action::id, "id,omitempty", "_id,omitempty"),
        Field(&Action::device_ids, "devices,omitempty", "devices,omitempty", "hasMany=device"),
        Field(&Action::metadata, "metadata,omitempty", "metadata,omitempty"),
        Field(&Action::verb, "verb", "verb"),
        Field(&Action::created_at, "createdAt", "createdAt"),
        Field(&Action::created_by_user_id, "createdBy", "createdBy"),
        Field(&Action::deleted_at, "-", "deletedAt,omitempty"),
        Field(&Action::deleted_by_user_id, "-", "deletedBy,omitempty"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_ACTION_H_
