/*
 * Converts team filters to and from their wire message field by field. owner_or_member_of_user_id
 * and with_deleted take no part: FromPB keeps the values they have and ToPB drops them, so no
 * request can set them.
 */
#include "cmd/api/storage/dao/team_filter.h"

#include "cmd/api/storage/dao/filter_pb.h"

namespace vornal::dao {

void FromPB(const user::v1::TeamFilter* message, TeamFilter& filter) {
  if (message == nullptr) return;
  filter.id = OptionalFromPB(message->has_id(), message->id());
  filter.name = OptionalFromPB(message->has_name(), message->name());
  filter.owner_user_id = OptionalFromPB(message->has_owner_user_id(), message->owner_user_id());
}

user::v1::TeamFilter ToPB(const TeamFilter& filter) {
  user::v1::TeamFilter message;
  if (filter.id) message.set_id(*filter.id);
  if (filter.name) message.set_name(*filter.name);
  if (filter.owner_user_id) message.set_owner_user_id(*filter.owner_user_id);
  return message;
}

}  // namespace vornal::dao
