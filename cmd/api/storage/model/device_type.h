#ifndef VORNAL_CMD_API_STORAGE_MODEL_DEVICE_TYPE_H_
#define VORNAL_CMD_API_STORAGE_MODEL_DEVICE_TYPE_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// A catalogue entry describing a device model.
struct DeviceType {
  std::string id;
  std::string manufacturer;
  std::string model;
  std::string part_number;
  std::string created_by_user_id;
  std::string updated_by_user_id;
  Time created_at;
  Time updated_at;
  std::optional<Time> deleted_at;

  // Copies manufacturer, model and part number.
  void Assign(const DeviceType& other);
  // False when `other` is null; else whether manufacturer, model and part number are equal.
  bool Equals(const DeviceType* other) const;

  static constexpr auto Fields() {
    return FieldList{
        Field(&DeviceType::id, "id,omitempty", "_id,omitempty"),
        Field(&DeviceType::manufacturer, "manufacturer", "manufacturer"),
        Field(&DeviceType::model, "model", "model"),
        Field(&DeviceType::part_number, "partNumber,omitempty", "partNumber,omitempty"),
        Field(&DeviceType::created_by_user_id, "createdBy", "createdBy"),
        Field(&DeviceType::updated_by_user_id, "updatedBy", "updatedBy"),
        Field(&DeviceType::created_at, "createdAt", "createdAt"),
        Field(&DeviceType::updated_at, "updatedAt", "updatedAt"),
        Field(&DeviceType::deleted_at, "-", "deletedAt,omitempty"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_DEVICE_TYPE_H_
