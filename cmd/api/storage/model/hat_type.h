#ifndef VORNAL_CMD_API_STORAGE_MODEL_HAT_TYPE_H_
#define VORNAL_CMD_API_STORAGE_MODEL_HAT_TYPE_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// Capabilities of a HAT model; none are defined yet, so the record has no fields and is
// written as {}.
struct HatCapabilities {
  // Always true: there is nothing to differ.
  bool Equals(const HatCapabilities& other) const;

  static constexpr auto Fields() { return FieldList{}; }
};

// A catalogue entry describing a HAT model.
struct HatType {
  std::string id;
  HatCapabilities capabilities;
  std::string manufacturer;
  std::string model;
  std::string part_number;
  std::string url;  // always in JSON, left out of the document when empty
  Time created_at;
  std::string created_by_user_id;
  std::optional<Time> deleted_at;
  Time updated_at;
  std::string updated_by_user_id;

  // Copies manufacturer, model, part number and URL.
  void Assign(const HatType& other);
  // False when `other` is null; else whether manufacturer, model, part number and URL are
  // equal.
  bool Equals(const HatType* other) const;

  static constexpr auto Fields() {
    return FieldList{
        Field(&HatType::id, "id,omitempty", "_id,omitempty"),
        Field(&HatType::capabilities, "capabilities", "capabilities"),
        Field(&HatType::manufacturer, "manufacturer", "manufacturer"),
        Field(&HatType::model, "model", "model"),
        Field(&HatType::part_number, "partNumber,omitempty", "partNumber,omitempty"),
        Field(&HatType::url, "url", "url,omitempty"),
        Field(&HatType::created_at, "createdAt", "createdAt"),
        Field(&HatType::created_by_user_id, "createdBy", "createdBy"),
        Field(&HatType::deleted_at, "-", "deletedAt,omitempty"),
        Field(&HatType::updated_at, "updatedAt", "updatedAt"),
        Field(&HatType::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_HAT_TYPE_H_
