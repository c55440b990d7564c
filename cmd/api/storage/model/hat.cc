/*
 * Copies a HAT's content while the target keeps identifier and audit fields.
 */
#include "cmd/api/storage/model/hat.h"

namespace vornal::model {

void Hat::Assign(const Hat& other) {
  description = other.description;
  device_id = other.device_id;
  hat_type_id = other.hat_type_id;
}

}  // namespace vornal::model
