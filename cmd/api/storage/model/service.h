#ifndef VORNAL_CMD_API_STORAGE_MODEL_SERVICE_H_
#define VORNAL_CMD_API_STORAGE_MODEL_SERVICE_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// A catalogue service that users can subscribe to, with the images its instances may run.
struct Service {
  std::string id;
  List<std::string> compatible_image_ids;
  std::string description;
  std::string display_name;
  std::string image_url;  // address of a picture of the service
  std::string long_description;
  TextMap metadata;
  std::string name;
  List<std::string> tags;  // by which services and service instances are found
  bool visible = false;    // offered to users
  Time created_at;
  std::string created_by_user_id;
  // Always stored: null while the service is live.
  std::optional<Time> deleted_at;
  Time updated_at;
  std::string updated_by_user_id;

  // Copies every catalogue field, and (unlike other records) the creator and the editor.
  void Assign(const Service& other);
  // False when `other` is null. Else compares the names, descriptions, picture address and
  // visible flag; then the metadata, equal when both maps have as many entries and each
  // entry of this map finds the same text under its key in the other's (a missing key
  // reading as the empty text); then the tags and compatible images, equal when they hold
  // the same texts in the same order.
  bool Equals(const Service* other) const;

  static constexpr auto Fields() {
    return FieldList{
        Field(&Service::id, "id", "_id"),
        Field(&Service::compatible_image_ids, "compatibleImages,omitempty",
              "compatibleImages,omitempty", "hasMany=image"),
        Field(&Service::description, "description", "description"),
        Field(&Service::display_name, "displayName", "displayName"),
        Field(&Service::image_url, "imageUrl", "imageUrl"),
        Field(&Service::long_description, "longDescription", "longDescription"),
        Field(&Service::metadata, "metadata", "metadata"),
        Field(&Service::name, "name", "name"),
        Field(&Service::tags, "tags,omitempty", "tags,omitempty"),
        Field(&Service::visible, "visible", "visible"),
        Field(&Service::created_at, "createdAt", "createdAt"),
        Field(&Service::created_by_user_id, "createdBy", "createdBy"),
        Field(&Service::deleted_at, "-", "deletedAt"),
        Field(&Service::updated_at, "updatedAt", "updatedAt"),
        Field(&Service::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_SERVICE_H_
