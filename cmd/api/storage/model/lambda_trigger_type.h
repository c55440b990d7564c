#ifndef VORNAL_CMD_API_STORAGE_MODEL_LAMBDA_TRIGGER_TYPE_H_
#define VORNAL_CMD_API_STORAGE_MODEL_LAMBDA_TRIGGER_TYPE_H_

#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// A catalogue entry naming an event that lambdas can be triggered by; its identifier is
// fixed by the catalogue. Trigger types are deleted for good and have no deletion fields.
struct LambdaTriggerType {
  std::string id;
  std::string description;
  std::string name;
  Time created_at;
  std::string created_by_user_id;
  Time updated_at;
  std::string updated_by_user_id;

  // Copies the description and the name.
  void Assign(const LambdaTriggerType& other);
  // False when `other` is null; else whether the description and the name are the same
  // texts.
  bool Equals(const LambdaTriggerType* other) const;

  static constexpr auto Fields() {
    return FieldList{
        Field(&LambdaTriggerType::id, "id,omitempty", "_id,omitempty"),
        Field(&LambdaTriggerType::description, "description", "description"),
        Field(&LambdaTriggerType::name, "name", "name"),
        Field(&LambdaTriggerType::created_at, "createdAt", "createdAt"),
        Field(&LambdaTriggerType::created_by_user_id, "createdBy", "createdBy"),
        Field(&LambdaTriggerType::updated_at, "updatedAt", "updatedAt"),
        Field(&LambdaTriggerType::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_LAMBDA_TRIGGER_TYPE_H_
