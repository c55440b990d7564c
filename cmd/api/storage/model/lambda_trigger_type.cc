/*
 * Copies and compares trigger types by description and name alone, so identifiers and audit fields
 * neither travel nor affect equality.
 */
#include "cmd/api/storage/model/lambda_trigger_type.h"

namespace vornal::model {

void LambdaTriggerType::Assign(const LambdaTriggerType& other) {
  description = other.description;
  name = other.name;
}

bool LambdaTriggerType::Equals(const LambdaTriggerType* other) const {
  if (other == nullptr) return false;
  return description == other->description && name == other->name;
}

}  // namespace vornal::model
