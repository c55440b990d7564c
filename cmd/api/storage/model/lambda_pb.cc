/*
 * Converts lambdas between the flat record and a protobuf message that has two one-ofs, one for
 * where the script runs and one for its owner. Reading spreads each one-of over separate record
 * fields and empties those not chosen; writing picks a single choice by precedence. A record with
 * several choices set therefore comes back from a round trip with just the winning one.
 */
#include "cmd/api/storage/model/lambda_pb.h"

#include "cmd/api/storage/model/pb_common.h"
#include "cmd/api/storage/model/pb_lists.h"

namespace vornal::model {

absl::Status FromPB(const user::v1::Lambda& message, Lambda& lambda) {
  using Message = user::v1::Lambda;
  lambda.id = message.id();
  lambda.description = message.description();
  lambda.name = message.name();
  lambda.script = message.script();
  lambda.script_content_type = message.script_content_type();
  lambda.trigger_type_id = message.trigger_type_id();
  // Both the case and the value count: a one-of that holds the control plane as false gives false
  // here and also an empty device below, so the lambda runs nowhere.
  lambda.run_at_control_plane =
      message.run_at_case() == Message::kRunAtControlPlane && message.run_at_control_plane();
  // Assigned in either case, so a device left over in a reused record is cleared when the message
  // names none.
  lambda.run_at_device_id =
      message.run_at_case() == Message::kRunAtDeviceId ? message.run_at_device_id() : std::string();
  // The three owner fields are passed as outputs, so this one call settles them together.
  OwnerFromPB(message, lambda.owner_group_id, lambda.owner_team_id, lambda.owner_user_id);
  lambda.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  lambda.created_by_user_id = message.created_by_user_id();
  lambda.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  lambda.deleted_by_user_id = message.deleted_by_user_id();
  lambda.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  lambda.updated_by_user_id = message.updated_by_user_id();
  return absl::OkStatus();
}

user::v1::Lambda ToPB(const Lambda& lambda) {
  user::v1::Lambda message;
  if (!lambda.id.empty()) message.set_id(lambda.id);
  // Name, trigger type, script and content type are set even when empty; the description and the
  // identifiers of the record and its users are skipped.
  message.set_name(lambda.name);
  message.set_trigger_type_id(lambda.trigger_type_id);
  message.set_script(lambda.script);
  message.set_script_content_type(lambda.script_content_type);
  if (!lambda.description.empty()) message.set_description(lambda.description);
  OwnerToPB(lambda.owner_group_id, lambda.owner_team_id, lambda.owner_user_id, false, message);
  *message.mutable_created_at() = TimestampPB(lambda.created_at);
  if (!lambda.created_by_user_id.empty()) {
    message.set_created_by_user_id(lambda.created_by_user_id);
  }
  if (lambda.deleted_at) *message.mutable_deleted_at() = TimestampPB(*lambda.deleted_at);
  if (!lambda.deleted_by_user_id.empty()) {
    message.set_deleted_by_user_id(lambda.deleted_by_user_id);
  }
  *message.mutable_updated_at() = TimestampPB(lambda.updated_at);
  if (!lambda.updated_by_user_id.empty()) {
    message.set_updated_by_user_id(lambda.updated_by_user_id);
  }
  // Setting one member of a one-of clears the other, so only one may be set. With the flag true
  // and device "d1", the message carries the control plane alone and "d1" is not sent.
  if (lambda.run_at_control_plane) {
    message.set_run_at_control_plane(true);
  } else if (!lambda.run_at_device_id.empty()) {
    message.set_run_at_device_id(lambda.run_at_device_id);
  }
  return message;
}

std::vector<Lambda> LambdasFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::Lambda>& messages) {
  // Records are filled in place by index. Each status has to be dropped explicitly, because
  // absl::Status warns when a result is ignored.
  std::vector<Lambda> lambdas(messages.size());
  // The conversion never fails; its status carries nothing.
  for (int i = 0; i < messages.size(); ++i) FromPB(messages[i], lambdas[i]).IgnoreError();
  return lambdas;
}

google::protobuf::RepeatedPtrField<user::v1::Lambda> LambdasToPB(
    const std::vector<Lambda>& lambdas) {
  return RecordsToPB<user::v1::Lambda>(lambdas);
}

}  // namespace vornal::model
