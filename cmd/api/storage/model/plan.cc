#include "cmd/api/storage/model/plan.h"

#include "pkg/util/free_form_map.h"

namespace vornal::model {

void Plan::Assign(const Plan& other) {
  description = other.description;
  display_name = other.display_name;
  free = other.free;
  metadata = other.metadata;
  name = other.name;
  private_metadata = other.private_metadata;
  service_id = other.service_id;
  visible = other.visible;
}

bool Plan::Equals(const Plan* other) const {
  if (other == nullptr) return false;
  return service_id == other->service_id && name == other->name &&
         display_name == other->display_name && description == other->description &&
         free == other->free && visible == other->visible &&
         util::MapOfStringToInterfaceEquals(metadata, other->metadata) &&
         util::MapOfStringToInterfaceEquals(private_metadata, other->private_metadata);
}

}  // namespace vornal::model
