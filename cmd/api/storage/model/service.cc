/*
 * Copies and compares services. Equals looks at the catalogue fields only, while Assign also takes
 * over the creator and editor, so two services can be equal and still differ in those.
 */
#include "cmd/api/storage/model/service.h"

namespace vornal::model {
namespace {

// Same size, and every key of `self` finds the same text in `other`, a key that `other`
// lacks reading as the empty text.
bool TextMapsEqual(const TextMap& self, const TextMap& other) {
  // Needed because the loop walks `self` alone and would miss extra keys in `other`.
  if (self.size() != other.size()) return false;
  for (const auto& [key, value] : self) {
    const auto it = other.find(key);
    // By this rule {"a": ""} equals {"b": ""}, while {"a": "1"} does not.
    if (it == other.end() ? !value.empty() : it->second != value) return false;
  }
  return true;
}

// Order and repeats count: "x", "y" differs from "y", "x".
bool SameTexts(const List<std::string>& a, const List<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

// The identifier, the three times and thus the deletion state stay the receiver's.
void Service::Assign(const Service& other) {
  compatible_image_ids = other.compatible_image_ids;
  description = other.description;
  display_name = other.display_name;
  image_url = other.image_url;
  long_description = other.long_description;
  metadata = other.metadata;
  name = other.name;
  tags = other.tags;
  visible = other.visible;
  created_by_user_id = other.created_by_user_id;
  updated_by_user_id = other.updated_by_user_id;
}

bool Service::Equals(const Service* other) const {
  if (other == nullptr) return false;
  return name == other->name && display_name == other->display_name &&
         description == other->description && long_description == other->long_description &&
         image_url == other->image_url && visible == other->visible &&
         TextMapsEqual(metadata, other->metadata) && SameTexts(tags, other->tags) &&
         SameTexts(compatible_image_ids, other->compatible_image_ids);
}

}  // namespace vornal::model
