/*
 * Converts groups between the record and the protobuf message, with their tree links, lists of
 * records, owner and audit fields. FromPB overwrites all members except the owner, which changes
 * only when the message sets it, so a target already in use can keep its old owner.
 */
#include "cmd/api/storage/model/group_pb.h"

#include "cmd/api/storage/model/pb_common.h"
#include "cmd/api/storage/model/pb_lists.h"

namespace vornal::model {

void FromPB(const user::v1::Group& message, Group& group) {
  group.id = message.id();
  // The assignment replaces the whole list; nothing is merged with what the target held.
  group.chassis_ids = ListFromPB(message.chassis_ids());
  group.child_group_ids = ListFromPB(message.child_group_ids());
  group.description = message.description();
  group.device_ids = ListFromPB(message.device_ids());
  group.facility_ids = ListFromPB(message.facility_ids());
  group.member_user_ids = ListFromPB(message.member_user_ids());
  group.name = message.name();
  // The case is tested because the plain getter returns an empty text when the owner is not set,
  // and assigning that would erase the old one. An owner set to the empty text counts as set and
  // does clear it.
  if (message.owner_case() == user::v1::Group::kOwnerUserId) {
    group.owner_user_id = message.owner_user_id();
  }
  // The parent has no such guard: a message without one clears the link.
  group.parent_group_id = message.parent_group_id();
  group.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  group.created_by_user_id = message.created_by_user_id();
  group.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  group.deleted_by_user_id = message.deleted_by_user_id();
  group.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  group.updated_by_user_id = message.updated_by_user_id();
}

user::v1::Group ToPB(const Group& group) {
  user::v1::Group message;
  if (!group.id.empty()) message.set_id(group.id);
  // Adding a range appends, and the message is new, so it ends up with exactly the record's list
  // in the same order.
  message.mutable_chassis_ids()->Add(group.chassis_ids.begin(), group.chassis_ids.end());
  message.mutable_child_group_ids()->Add(group.child_group_ids.begin(),
                                         group.child_group_ids.end());
  if (!group.description.empty()) message.set_description(group.description);
  message.mutable_device_ids()->Add(group.device_ids.begin(), group.device_ids.end());
  message.mutable_facility_ids()->Add(group.facility_ids.begin(), group.facility_ids.end());
  message.mutable_member_user_ids()->Add(group.member_user_ids.begin(),
                                         group.member_user_ids.end());
  message.set_name(group.name);
  // Since this is written even when empty, passing the message to FromPB clears the target's owner
  // instead of keeping it.
  message.set_owner_user_id(group.owner_user_id);
  if (!group.parent_group_id.empty()) message.set_parent_group_id(group.parent_group_id);
  *message.mutable_created_at() = TimestampPB(group.created_at);
  if (!group.created_by_user_id.empty()) message.set_created_by_user_id(group.created_by_user_id);
  // Tested first because the mutable accessor alone would mark the deletion time as set.
  if (group.deleted_at) *message.mutable_deleted_at() = TimestampPB(*group.deleted_at);
  if (!group.deleted_by_user_id.empty()) message.set_deleted_by_user_id(group.deleted_by_user_id);
  *message.mutable_updated_at() = TimestampPB(group.updated_at);
  if (!group.updated_by_user_id.empty()) message.set_updated_by_user_id(group.updated_by_user_id);
  return message;
}

std::vector<Group> GroupsFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::Group>& messages) {
  // Group must be named here, as the record type cannot be deduced from the messages.
  return RecordsFromPB<Group>(messages);
}

}  // namespace vornal::model
