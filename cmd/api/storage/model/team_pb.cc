/*
 * Converts teams between the stored record and the protobuf message, field by field. FromPB writes
 * into a record the caller already holds: a text that the message leaves unset is overwritten with
 * the field's default, and the owner alone can survive. ToPB starts from a fresh message and
 * leaves empty optional texts unset, so a reader can tell them from texts that were given.
 */
#include "cmd/api/storage/model/team_pb.h"

#include "cmd/api/storage/model/pb_common.h"
#include "cmd/api/storage/model/pb_lists.h"

namespace vornal::model {

void FromPB(const user::v1::Team& message, Team& team) {
  team.id = message.id();
  team.chassis_ids = ListFromPB(message.chassis_ids());
  team.description = message.description();
  team.device_ids = ListFromPB(message.device_ids());
  team.facility_ids = ListFromPB(message.facility_ids());
  team.member_user_ids = ListFromPB(message.member_user_ids());
  team.name = message.name();
  // The getter would answer the default for an unset one-of and so wipe the stored owner, which is
  // why the case is tested first.
  if (message.owner_case() == user::v1::Team::kOwnerUserId) {
    team.owner_user_id = message.owner_user_id();
  }
  // An unset timestamp reads as a default one, the same as a real time at 1970, so its presence is
  // passed along too.
  team.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  team.created_by_user_id = message.created_by_user_id();
  team.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  team.deleted_by_user_id = message.deleted_by_user_id();
  team.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  team.updated_by_user_id = message.updated_by_user_id();
}

user::v1::Team ToPB(const Team& team) {
  user::v1::Team message;
  if (!team.id.empty()) message.set_id(team.id);
  message.mutable_chassis_ids()->Add(team.chassis_ids.begin(), team.chassis_ids.end());
  if (!team.description.empty()) message.set_description(team.description);
  message.mutable_device_ids()->Add(team.device_ids.begin(), team.device_ids.end());
  message.mutable_facility_ids()->Add(team.facility_ids.begin(), team.facility_ids.end());
  message.mutable_member_user_ids()->Add(team.member_user_ids.begin(), team.member_user_ids.end());
  message.set_name(team.name);
  // Setting even an empty owner selects the one-of case, so FromPB on the other side clears the
  // owner it held.
  message.set_owner_user_id(team.owner_user_id);
  *message.mutable_created_at() = TimestampPB(team.created_at);
  if (!team.created_by_user_id.empty()) message.set_created_by_user_id(team.created_by_user_id);
  if (team.deleted_at) *message.mutable_deleted_at() = TimestampPB(*team.deleted_at);
  if (!team.deleted_by_user_id.empty()) message.set_deleted_by_user_id(team.deleted_by_user_id);
  *message.mutable_updated_at() = TimestampPB(team.updated_at);
  if (!team.updated_by_user_id.empty()) message.set_updated_by_user_id(team.updated_by_user_id);
  return message;
}

std::vector<Team> TeamsFromPB(const google::protobuf::RepeatedPtrField<user::v1::Team>& messages) {
  return RecordsFromPB<Team>(messages);
}

}  // namespace vornal::model
