/*
 * Converts netboot profiles between records and protobuf messages, singly and as lists. FromPB()
 * overwrites a record the caller supplies, while ToPB() starts from a new message and leaves out
 * empty ids and an unset deletion time. The lists of file groups and files go across in both
 * directions.
 */
#include "cmd/api/storage/model/netboot_profile_pb.h"

#include "cmd/api/storage/model/pb_common.h"
#include "cmd/api/storage/model/pb_lists.h"

namespace vornal::model {

// Nothing of the old record survives: a message without file groups or a name does not mean
// "keep", unlike Assign() on a chosen set of fields.
void FromPB(const user::v1::NetbootProfile& message, NetbootProfile& profile) {
  profile.id = message.id();
  profile.name = message.name();
  profile.file_group_ids = ListFromPB(message.file_group_ids());
  profile.file_info_ids = ListFromPB(message.file_info_ids());
  // The presence flags are passed because an absent timestamp would otherwise read as 1970. The
  // deletion time uses the optional form, so that "not deleted" can be told from a time.
  profile.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  profile.created_by_user_id = message.created_by_user_id();
  profile.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  profile.deleted_by_user_id = message.deleted_by_user_id();
  profile.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  profile.updated_by_user_id = message.updated_by_user_id();
}

user::v1::NetbootProfile ToPB(const NetbootProfile& profile) {
  user::v1::NetbootProfile message;
  if (!profile.id.empty()) message.set_id(profile.id);
  // Set even when empty, unlike the id.
  message.set_name(profile.name);
  // Add() appends the range in order; the message is new, so {"g2", "g1"} becomes exactly those
  // two entries, in that order.
  message.mutable_file_group_ids()->Add(profile.file_group_ids.begin(),
                                        profile.file_group_ids.end());
  message.mutable_file_info_ids()->Add(profile.file_info_ids.begin(), profile.file_info_ids.end());
  *message.mutable_created_at() = TimestampPB(profile.created_at);
  if (!profile.created_by_user_id.empty()) {
    message.set_created_by_user_id(profile.created_by_user_id);
  }
  // The optional may only be dereferenced when set, and touching the mutable field would mark the
  // profile's deletion time as present.
  if (profile.deleted_at) *message.mutable_deleted_at() = TimestampPB(*profile.deleted_at);
  if (!profile.deleted_by_user_id.empty()) {
    message.set_deleted_by_user_id(profile.deleted_by_user_id);
  }
  *message.mutable_updated_at() = TimestampPB(profile.updated_at);
  if (!profile.updated_by_user_id.empty()) {
    message.set_updated_by_user_id(profile.updated_by_user_id);
  }
  return message;
}

std::vector<NetbootProfile> NetbootProfilesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::NetbootProfile>& messages) {
  return RecordsFromPB<NetbootProfile>(messages);
}

google::protobuf::RepeatedPtrField<user::v1::NetbootProfile> NetbootProfilesToPB(
    const std::vector<NetbootProfile>& profiles) {
  return RecordsToPB<user::v1::NetbootProfile>(profiles);
}

}  // namespace vornal::model
