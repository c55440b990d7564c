#ifndef VORNAL_CMD_API_STORAGE_MODEL_CHASSIS_TYPE_H_
#define VORNAL_CMD_API_STORAGE_MODEL_CHASSIS_TYPE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// What chassis of a catalogue model can do.
struct ChassisCapabilities {
  uint8_t device_capacity = 0;  // devices the chassis holds
  bool has_node_ident_led = false;

  bool Equals(const ChassisCapabilities& other) const;

  static constexpr auto Fields() {
    return FieldList{
        Field(&ChassisCapabilities::device_capacity, "deviceCapacity", "deviceCapacity"),
        Field(&ChassisCapabilities::has_node_ident_led, "hasNodeIdentLED", "hasNodeIdentLED"),
    };
  }
};

// A catalogue entry describing a chassis model.
struct ChassisType {
  std::string id;
  ChassisCapabilities capabilities;
  std::string manufacturer;
  std::string model;
  std::string part_number;
  // The chassis kind as the catalogue names it (free text, not an enumeration).
  std::string type;
  std::string url;
  Time created_at;
  std::string created_by_user_id;
  std::optional<Time> deleted_at;
  Time updated_at;
  std::string updated_by_user_id;

  // Copies the capabilities, manufacturer, model, part number, type and URL.
  void Assign(const ChassisType& other);
  // False when `other` is null; else whether the catalogue fields (manufacturer, model, part
  // number, type, URL, capabilities) are equal.
  bool Equals(const ChassisType* other) const;

  static constexpr auto Fields() {
    return FieldList{
        Field(&ChassisType::id, "id,omitempty", "_id,omitempty"),
        Field(&ChassisType::capabilities, "capabilities", "capabilities"),
        Field(&ChassisType::manufacturer, "manufacturer", "manufacturer"),
        Field(&ChassisType::model, "model", "model"),
        Field(&ChassisType::part_number, "partNumber,omitempty", "partNumber,omitempty"),
        Field(&ChassisType::type, "type", "type"),
        Field(&ChassisType::url, "url,omitempty", "url,omitempty"),
        Field(&ChassisType::created_at, "createdAt", "createdAt"),
        Field(&ChassisType::created_by_user_id, "createdBy", "createdBy"),
        Field(&ChassisType::deleted_at, "-", "deletedAt,omitempty"),
        Field(&ChassisType::updated_at, "updatedAt", "updatedAt"),
        Field(&ChassisType::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_CHASSIS_TYPE_H_
