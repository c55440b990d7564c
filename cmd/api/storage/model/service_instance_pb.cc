/*
 * Converts service instances between the stored record and the protobuf message, singly and as
 * lists. FromPB writes into a record the caller supplies, while ToPB builds a new message, and the
 * list functions hand the work to the shared record helpers. Optional text is left unset when
 * empty and reads back as empty, so a round trip keeps it.
 */
#include "cmd/api/storage/model/service_instance_pb.h"

#include "cmd/api/storage/model/pb_common.h"
#include "cmd/api/storage/model/pb_lists.h"

namespace vornal::model {

void FromPB(const user::v1::ServiceInstance& message, ServiceInstance& instance) {
  instance.id = message.id();
  // With the one-of unset, user_id keeps what the caller's record held. The assignments below have
  // no such guard: an unset plan, for instance, clears plan_id.
  if (message.owner_case() == user::v1::ServiceInstance::kOwnerUserId) {
    instance.user_id = message.owner_user_id();
  }
  instance.service_id = message.service_id();
  instance.plan_id = message.plan_id();
  instance.device_ids = ListFromPB(message.device_ids());
  instance.ssh_key_ids = ListFromPB(message.ssh_key_ids());
  instance.image_id = message.image_id();
  instance.metadata = MapFromPB(message.metadata());
  instance.private_metadata = MapFromPB(message.private_metadata());
  instance.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  instance.created_by_user_id = message.created_by_user_id();
  // deleted_at can hold no value, so a missing timestamp stays distinct from a set one; created_at
  // and updated_at need a stand-by value instead.
  instance.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  instance.deleted_by_user_id = message.deleted_by_user_id();
  instance.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  instance.updated_by_user_id = message.updated_by_user_id();
}

user::v1::ServiceInstance ToPB(const ServiceInstance& instance) {
  user::v1::ServiceInstance message;
  if (!instance.id.empty()) message.set_id(instance.id);
  // Setting even empty text selects the user variant, so FromPB at the receiving end replaces the
  // owner instead of keeping it.
  message.set_owner_user_id(instance.user_id);
  message.set_service_id(instance.service_id);
  message.set_plan_id(instance.plan_id);
  message.mutable_device_ids()->Add(instance.device_ids.begin(), instance.device_ids.end());
  message.mutable_ssh_key_ids()->Add(instance.ssh_key_ids.begin(), instance.ssh_key_ids.end());
  if (!instance.image_id.empty()) message.set_image_id(instance.image_id);
  MapToPB(instance.metadata, *message.mutable_metadata());
  MapToPB(instance.private_metadata, *message.mutable_private_metadata());
  *message.mutable_created_at() = TimestampPB(instance.created_at);
  if (!instance.created_by_user_id.empty()) {
    message.set_created_by_user_id(instance.created_by_user_id);
  }
  // The test must come before mutable_deleted_at(), which marks the field as present merely by
  // being called.
  if (instance.deleted_at) *message.mutable_deleted_at() = TimestampPB(*instance.deleted_at);
  if (!instance.deleted_by_user_id.empty()) {
    message.set_deleted_by_user_id(instance.deleted_by_user_id);
  }
  *message.mutable_updated_at() = TimestampPB(instance.updated_at);
  if (!instance.updated_by_user_id.empty()) {
    message.set_updated_by_user_id(instance.updated_by_user_id);
  }
  return message;
}

std::vector<ServiceInstance> ServiceInstancesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::ServiceInstance>& messages) {
  return RecordsFromPB<ServiceInstance>(messages);
}

google::protobuf::RepeatedPtrField<user::v1::ServiceInstance> ServiceInstancesToPB(
    const std::vector<ServiceInstance>& instances) {
  return RecordsToPB<user::v1::ServiceInstance>(instances);
}

}  // namespace vornal::model
