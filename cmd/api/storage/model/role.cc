/*
 * Copies and compares roles by their two names alone; identifier, times and user ids play no part.
 */
#include "cmd/api/storage/model/role.h"

namespace vornal::model {

void Role::Assign(const Role& other) {
  name = other.name;
  display_name = other.display_name;
}

bool Role::Equals(const Role* other) const {
  if (other == nullptr) return false;
  return name == other->name && display_name == other->display_name;
}

}  // namespace vornal::model
