/*
 * Copies a service instance's links, image and metadata onto another, keeping the receiver's
 * remaining fields.
 */
#include "cmd/api/storage/model/service_instance.h"

namespace vornal::model {

void ServiceInstance::Assign(const ServiceInstance& other) {
  agent_ids = other.agent_ids;
  device_ids = other.device_ids;
  image_id = other.image_id;
  metadata = other.metadata;
  private_metadata = other.private_metadata;
  plan_id = other.plan_id;
  service_id = other.service_id;
  ssh_key_ids = other.ssh_key_ids;
  // An empty user keeps the current one; the fields above are overwritten even by empty values.
  if (!other.user_id.empty()) user_id = other.user_id;
}

}  // namespace vornal::model
