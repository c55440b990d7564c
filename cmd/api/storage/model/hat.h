/*
 * Declares the HAT record and its field table. The record refers to its device and its HAT type by
 * identifier only, and the table tags both references with belongsTo. The protobuf conversions
 * name the members directly and do not go through this table.
 */
#ifndef VORNAL_CMD_API_STORAGE_MODEL_HAT_H_
#define VORNAL_CMD_API_STORAGE_MODEL_HAT_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// An add-on board fitted to one device.
struct Hat {
  std::string id;
  std::string device_id;
  std::string hat_type_id;
  std::string description;
  Time created_at;
  std::string created_by_user_id;
  // Without a value there is no deletion time, and ToPB leaves the field unset.
  std::optional<Time> deleted_at;
  std::string deleted_by_user_id;
  Time updated_at;
  std::string updated_by_user_id;

  // Copies description, device and HAT type.
  void Assign(const Hat& other);

  // The first name is for JSON, the second for BSON, where id becomes _id. The "-" hides the
  // deletion fields in JSON, and omitempty drops an empty text: a HAT with an empty device has no
  // device key.
  static constexpr auto Fields() {
    return FieldList{
        Field(&Hat::id, "id,omitempty", "_id,omitempty"),
        Field(&Hat::device_id, "device,omitempty", "device,omitempty", "belongsTo=device"),
        Field(&Hat::hat_type_id, "hatType,omitempty", "hatType,omitempty", "belongsTo=hatType"),
        Field(&Hat::description, "description,omitempty", "description,omitempty"),
        Field(&Hat::created_at, "createdAt", "createdAt"),
        Field(&Hat::created_by_user_id, "createdBy", "createdBy"),
        Field(&Hat::deleted_at, "-", "deletedAt,omitempty"),
        Field(&Hat::deleted_by_user_id, "-", "deletedBy,omitempty"),
        Field(&Hat::updated_at, "updatedAt", "updatedAt"),
        Field(&Hat::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_HAT_H_
