/*
 * Copies five lambda conditions between the protobuf message and the storage filter. FromPB()
 * leaves `run_at_device_id` and the paging fields as they were, so a caller may set them before or
 * after it.
 */
#include "cmd/api/storage/dao/lambda_filter.h"

#include "cmd/api/storage/dao/filter_pb.h"

namespace vornal::dao {

void FromPB(const user::v1::LambdaFilter* message, LambdaFilter& filter) {
  if (message == nullptr) return;
  filter.name = OptionalFromPB(message->has_name(), message->name());
  filter.trigger_type_id =
      OptionalFromPB(message->has_trigger_type_id(), message->trigger_type_id());
  filter.owner_group_id = OptionalFromPB(message->has_owner_group_id(), message->owner_group_id());
  filter.owner_team_id = OptionalFromPB(message->has_owner_team_id(), message->owner_team_id());
  filter.owner_user_id = OptionalFromPB(message->has_owner_user_id(), message->owner_user_id());
}

// Server-side conditions and paging are lost here: a filter with name "a" and `limit` 100 gives a
// message that carries only the name.
user::v1::LambdaFilter ToPB(const LambdaFilter& filter) {
  user::v1::LambdaFilter message;
  if (filter.name) message.set_name(*filter.name);
  if (filter.trigger_type_id) message.set_trigger_type_id(*filter.trigger_type_id);
  if (filter.owner_group_id) message.set_owner_group_id(*filter.owner_group_id);
  if (filter.owner_team_id) message.set_owner_team_id(*filter.owner_team_id);
  if (filter.owner_user_id) message.set_owner_user_id(*filter.owner_user_id);
  return message;
}

}  // namespace vornal::dao
