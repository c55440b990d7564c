#ifndef VORNAL_CMD_API_STORAGE_MODEL_PIPELINE_H_
#define VORNAL_CMD_API_STORAGE_MODEL_PIPELINE_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// A named pipeline that can be paused; stored and served, with no behaviour of its own.
struct Pipeline {
  std::string id;
  std::string description;
  std::string name;  // unique among pipelines (the store keeps it so)
  bool paused = false;
  Time created_at;
  std::string created_by_user_id;
  std::optional<Time> deleted_at;
  std::string deleted_by_user_id;
  Time updated_at;
  std::string updated_by_user_id;

  // Copies the description, the name and the paused flag.
  void Assign(const Pipeline& other);

  static constexpr auto Fields() {
    return FieldList{
        Field(&Pipeline::id, "id,omitempty", "_id,omitempty"),
        Field(&Pipeline::description, "description,omitempty", "description,omitempty"),
        Field(&Pipeline::name, "name", "name"),
        Field(&Pipeline::paused, "paused,omitempty", "paused,omitempty"),
        Field(&Pipeline::created_at, "createdAt", "createdAt"),
        Field(&Pipeline::created_by_user_id, "createdBy", "createdBy"),
        Field(&Pipeline::deleted_at, "-", "deletedAt,omitempty"),
        Field(&Pipeline::deleted_by_user_id, "-", "deletedBy,omitempty"),
        Field(&Pipeline::updated_at, "updatedAt", "updatedAt"),
        Field(&Pipeline::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_PIPELINE_H_
