/*
 * Copies and compares a tag's descriptive fields only, so tags with different ids or timestamps
 * can still be equal.
 */
#include "cmd/api/storage/model/tag.h"

namespace vornal::model {

void Tag::Assign(const Tag& other) {
  description = other.description;
  name = other.name;
  html_color = other.html_color;
}

bool Tag::Equals(const Tag* other) const {
  if (other == nullptr) return false;
  return description == other->description && name == other->name &&
         html_color == other->html_color;
}

}  // namespace vornal::model
