/*
 * Copies and compares a template's contents, name and service; its identifier and its times take
 * part in neither.
 */
#include "cmd/api/storage/model/template.h"

namespace vornal::model {

void Template::Assign(const Template& other) {
  contents = other.contents;
  name = other.name;
  service_id = other.service_id;
}

bool Template::Equals(const Template* other) const {
  if (other == nullptr) return false;
  return service_id == other->service_id && name == other->name && contents == other->contents;
}

}  // namespace vornal::model
