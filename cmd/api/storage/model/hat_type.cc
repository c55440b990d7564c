/*
 * Copies and compares the four descriptive texts of a hat type; identity, timestamps and user
 * identifiers take no part in either.
 */
#include "cmd/api/storage/model/hat_type.h"

namespace vornal::model {

bool HatCapabilities::Equals(const HatCapabilities& /*other*/) const { return true; }

void HatType::Assign(const HatType& other) {
  manufacturer = other.manufacturer;
  model = other.model;
  part_number = other.part_number;
  url = other.url;
}

bool HatType::Equals(const HatType* other) const {
  // The null test stands first because the operands after it dereference the pointer.
  return other != nullptr && manufacturer == other->manufacturer && model == other->model &&
         part_number == other->part_number && url == other->url &&
         capabilities.Equals(other->capabilities);
}

}  // namespace vornal::model
