/*
 * Copies the four optional conditions of a facility listing between message and filter, going by
 * presence rather than content both ways, so an empty text survives.
 */
#include "cmd/api/storage/dao/facility_filter.h"

#include "cmd/api/storage/dao/filter_pb.h"

namespace vornal::dao {

void FromPB(const user::v1::FacilityFilter* message, FacilityFilter& filter) {
  if (message == nullptr) return;
  // Absent fields are assigned too: in a reused filter, an unset owner_team_id resets the earlier
  // one to nullopt.
  filter.created_by_user_id =
      OptionalFromPB(message->has_created_by_user_id(), message->created_by_user_id());
  filter.owner_group_id = OptionalFromPB(message->has_owner_group_id(), message->owner_group_id());
  filter.owner_team_id = OptionalFromPB(message->has_owner_team_id(), message->owner_team_id());
  filter.owner_user_id = OptionalFromPB(message->has_owner_user_id(), message->owner_user_id());
}

user::v1::FacilityFilter ToPB(const FacilityFilter& filter) {
  user::v1::FacilityFilter message;
  // Setting a message field marks it present even when the text is empty, so absent conditions
  // have to be skipped.
  if (filter.created_by_user_id) message.set_created_by_user_id(*filter.created_by_user_id);
  if (filter.owner_group_id) message.set_owner_group_id(*filter.owner_group_id);
  if (filter.owner_team_id) message.set_owner_team_id(*filter.owner_team_id);
  if (filter.owner_user_id) message.set_owner_user_id(*filter.owner_user_id);
  return message;
}

}  // namespace vornal::dao
