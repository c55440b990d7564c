/*
 * Copies four group conditions between the protobuf message and the storage filter. FromPB()
 * leaves `fields`, `owner_or_member_of_user_id` and `with_deleted` as the caller had them, and
 * ToPB() drops them.
 */
#include "cmd/api/storage/dao/group_filter.h"

#include "cmd/api/storage/dao/filter_pb.h"

namespace vornal::dao {

void FromPB(const user::v1::GroupFilter* message, GroupFilter& filter) {
  if (message == nullptr) return;
  filter.created_by_user_id =
      OptionalFromPB(message->has_created_by_user_id(), message->created_by_user_id());
  filter.id = OptionalFromPB(message->has_id(), message->id());
  filter.name = OptionalFromPB(message->has_name(), message->name());
  filter.parent_group_id =
      OptionalFromPB(message->has_parent_group_id(), message->parent_group_id());
}

user::v1::GroupFilter ToPB(const GroupFilter& filter) {
  user::v1::GroupFilter message;
  if (filter.created_by_user_id) message.set_created_by_user_id(*filter.created_by_user_id);
  if (filter.id) message.set_id(*filter.id);
  // Presence is tested, not content: a name of "" is still set, so has_name() is true on the
  // result.
  if (filter.name) message.set_name(*filter.name);
  if (filter.parent_group_id) message.set_parent_group_id(*filter.parent_group_id);
  return message;
}

}  // namespace vornal::dao
