/*
 * Converts facility records to and from their protobuf messages, one at a time or as whole lists
 * in unchanged order. Empty texts are left unset on the way out and unset ones come back empty.
 * The creation and update times are always sent, the deletion time only when there is one. A new
 * message field needs a line in both FromPB and ToPB to survive a round trip.
 */
#include "cmd/api/storage/model/facility_pb.h"

#include "cmd/api/storage/model/pb_common.h"

namespace vornal::model {

void FromPB(const user::v1::Facility& message, Facility& facility) {
  facility.id = message.id();
  // Both id lists are replaced, not extended, so a reused facility keeps none of its earlier ids.
  facility.chassis_ids = ListFromPB(message.chassis_ids());
  facility.child_facility_ids = ListFromPB(message.child_facility_ids());
  facility.description = message.description();
  facility.name = message.name();
  facility.owner_team_id = message.owner_team_id();
  facility.owner_user_id = message.owner_user_id();
  facility.parent_facility_id = message.parent_facility_id();
  facility.type = message.type();
  facility.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  facility.created_by_user_id = message.created_by_user_id();
  // Absence stays visible here as an empty optional, whereas an absent creation or update time
  // turns into the zero time.
  facility.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  facility.deleted_by_user_id = message.deleted_by_user_id();
  facility.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  facility.updated_by_user_id = message.updated_by_user_id();
}

user::v1::Facility ToPB(const Facility& facility) {
  user::v1::Facility message;
  // Unlike a device type's id, an empty facility id is left unset.
  if (!facility.id.empty()) message.set_id(facility.id);
  // Add appends a range; as the message is new, it ends up with exactly the record's ids, in
  // order.
  message.mutable_chassis_ids()->Add(facility.chassis_ids.begin(), facility.chassis_ids.end());
  message.mutable_child_facility_ids()->Add(facility.child_facility_ids.begin(),
                                            facility.child_facility_ids.end());
  if (!facility.description.empty()) message.set_description(facility.description);
  if (!facility.name.empty()) message.set_name(facility.name);
  if (!facility.owner_team_id.empty()) message.set_owner_team_id(facility.owner_team_id);
  if (!facility.owner_user_id.empty()) message.set_owner_user_id(facility.owner_user_id);
  if (!facility.parent_facility_id.empty()) {
    message.set_parent_facility_id(facility.parent_facility_id);
  }
  if (!facility.type.empty()) message.set_type(facility.type);
  *message.mutable_created_at() = TimestampPB(facility.created_at);
  if (!facility.created_by_user_id.empty()) {
    message.set_created_by_user_id(facility.created_by_user_id);
  }
  if (facility.deleted_at) *message.mutable_deleted_at() = TimestampPB(*facility.deleted_at);
  if (!facility.deleted_by_user_id.empty()) {
    message.set_deleted_by_user_id(facility.deleted_by_user_id);
  }
  *message.mutable_updated_at() = TimestampPB(facility.updated_at);
  if (!facility.updated_by_user_id.empty()) {
    message.set_updated_by_user_id(facility.updated_by_user_id);
  }
  return message;
}

std::vector<Facility> FacilitiesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::Facility>& messages) {
  // Elements start as default facilities, and FromPB does not touch location or owner group, so a
  // list sent through FacilitiesToPB and back has both empty.
  std::vector<Facility> facilities(messages.size());
  for (int i = 0; i < messages.size(); ++i) FromPB(messages[i], facilities[i]);
  return facilities;
}

google::protobuf::RepeatedPtrField<user::v1::Facility> FacilitiesToPB(
    const std::vector<Facility>& facilities) {
  google::protobuf::RepeatedPtrField<user::v1::Facility> messages;
  // Only sets capacity aside; Add() below still creates each element.
  messages.Reserve(static_cast<int>(facilities.size()));
  for (const Facility& facility : facilities) *messages.Add() = ToPB(facility);
  return messages;
}

}  // namespace vornal::model
