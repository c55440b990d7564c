#ifndef VORNAL_CMD_API_STORAGE_MODEL_TAG_H_
#define VORNAL_CMD_API_STORAGE_MODEL_TAG_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// A catalogue tag by which records are labelled and services found.
struct Tag {
  std::string id;
  std::string description;
  std::string html_color;  // display colour in HTML notation
  std::string name;
  Time created_at;
  std::string created_by_user_id;
  std::optional<Time> deleted_at;
  std::string deleted_by_user_id;
  Time updated_at;
  std::string updated_by_user_id;

  // Copies the description, the name and the colour.
  void Assign(const Tag& other);
  // False when `other` is null; else whether the description, name and colour are equal.
  bool Equals(const Tag* other) const;

  static constexpr auto Fields() {
    return FieldList{
        Field(&Tag::id, "id,omitempty", "_id,omitempty"),
        Field(&Tag::description, "description,omitempty", "description,omitempty"),
        Field(&Tag::html_color, "htmlColor,omitempty", "htmlColor,omitempty"),
        Field(&Tag::name, "name", "name"),
        Field(&Tag::created_at, "createdAt", "createdAt"),
        Field(&Tag::created_by_user_id, "createdBy", "createdBy"),
        Field(&Tag::deleted_at, "-", "deletedAt,omitempty"),
        Field(&Tag::deleted_by_user_id, "-", "deletedBy,omitempty"),
        Field(&Tag::updated_at, "updatedAt", "updatedAt"),
        Field(&Tag::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_TAG_H_
