#ifndef VORNAL_CMD_API_STORAGE_MODEL_IMAGE_H_
#define VORNAL_CMD_API_STORAGE_MODEL_IMAGE_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// An operating-system image that a user registered, with the services that can run it.
// Images have no deleting user: their soft delete takes the identifier alone.
struct Image {
  std::string id;
  List<std::string> compatible_service_ids;
  std::string distribution;  // free text
  std::string name;
  // Marked public by its creator; stored and served, no access rule reads it.
  bool is_public = false;
  std::string type;  // kind of image, free text
  Time created_at;
  std::string created_by_user_id;
  std::optional<Time> deleted_at;
  Time updated_at;
  std::string updated_by_user_id;

  // Copies the type, distribution, name, public flag and compatible services.
  void Assign(const Image& other);

  static constexpr auto Fields() {
    return FieldList{
        Field(&Image::id, "id,omitempty", "_id,omitempty"),
        Field(&Image::compatible_service_ids, "compatibleServices,omitempty",
              "compatibleServices,omitempty", "hasMany=service"),
        Field(&Image::distribution, "distribution", "distribution"),
        Field(&Image::name, "name", "name"),
        Field(&Image::is_public, "public", "public"),
        Field(&Image::type, "type", "type"),
        Field(&Image::created_at, "createdAt", "createdAt"),
        Field(&Image::created_by_user_id, "createdBy", "createdBy"),
        Field(&Image::deleted_at, "-", "deletedAt,omitempty"),
        Field(&Image::updated_at, "updatedAt", "updatedAt"),
        Field(&Image::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_IMAGE_H_
