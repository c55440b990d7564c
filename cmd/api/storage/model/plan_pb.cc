#include "cmd/api/storage/model/plan_pb.h"

#include <string>
#include <utility>

#include "cmd/api/storage/model/pb_common.h"

namespace vornal::model {

absl::Status FromPB(const user::v1::Plan& message, Plan& plan) {
  plan.id = message.id();
  plan.description = message.description();
  plan.display_name = message.display_name();
  plan.free = message.free();
  plan.name = message.name();
  plan.service_id = message.service_id();
  plan.visible = message.visible();
  if (!message.metadata_json().empty()) {
    if (absl::Status status = FreeFormMapFromJson(message.metadata_json(), plan.metadata);
        !status.ok()) {
      return status;
    }
  }
  if (!message.private_metadata_json().empty()) {
    if (absl::Status status =
            FreeFormMapFromJson(message.private_metadata_json(), plan.private_metadata);
        !status.ok()) {
      return status;
    }
  }
  plan.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  plan.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  plan.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  return absl::OkStatus();
}

absl::StatusOr<user::v1::Plan> ToPB(const Plan& plan) {
  user::v1::Plan message;
  message.set_id(plan.id);
  if (!plan.description.empty()) message.set_description(plan.description);
  message.set_display_name(plan.display_name);
  message.set_free(plan.free);
  if (!plan.metadata.empty()) {
    absl::StatusOr<std::string> text = FreeFormMapToJson(plan.metadata);
    if (!text.ok()) return text.status();
    message.set_metadata_json(*std::move(text));
  }
  message.set_name(plan.name);
  if (!plan.private_metadata.empty()) {
    absl::StatusOr<std::string> text = FreeFormMapToJson(plan.private_metadata);
    if (!text.ok()) return text.status();
    message.set_private_metadata_json(*std::move(text));
  }
  message.set_service_id(plan.service_id);
  message.set_visible(plan.visible);
  *message.mutable_created_at() = TimestampPB(plan.created_at);
  if (plan.deleted_at) *message.mutable_deleted_at() = TimestampPB(*plan.deleted_at);
  *message.mutable_updated_at() = TimestampPB(plan.updated_at);
  return message;
}

absl::StatusOr<std::vector<Plan>> PlansFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::Plan>& messages) {
  std::vector<Plan> plans(messages.size());
  for (int i = 0; i < messages.size(); ++i) {
    if (absl::Status status = FromPB(messages[i], plans[i]); !status.ok()) return status;
  }
  return plans;
}

absl::StatusOr<google::protobuf::RepeatedPtrField<user::v1::Plan>> PlansToPB(
    const std::vector<Plan>& plans) {
  google::protobuf::RepeatedPtrField<user::v1::Plan> messages;
  for (const Plan& plan : plans) {
    absl::StatusOr<user::v1::Plan> message = ToPB(plan);
    if (!message.ok()) return message.status();
    *messages.Add() = *std::move(message);
  }
  return messages;
}

}  // namespace vornal::model
