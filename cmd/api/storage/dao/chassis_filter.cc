/*
 * Converts the conditions of a chassis listing between the protobuf message and the filter struct,
 * one function for each direction. FromPB() overwrites an existing filter field by field, while
 * ToPB() builds a fresh message. Presence crosses along with the value, so an unset condition and
 * an empty text stay two different things. Neither direction touches the filter's `fields` map, so
 * a round trip through the message loses it.
 */
#include "cmd/api/storage/dao/chassis_filter.h"

#include "cmd/api/storage/dao/filter_pb.h"
#include "internal/generated/stored_enum_name.h"
#include "vornal/redfish/v1/enums.pb.h"

namespace vornal::dao {

void FromPB(const user::v1::ChassisFilter* message, ChassisFilter& filter) {
  if (message == nullptr) return;
  // The presence flag travels with the value because a protobuf getter answers a default for an
  // unset field, which alone would look like a condition.
  filter.asset_tag = OptionalFromPB(message->has_asset_tag(), message->asset_tag());
  filter.chassis_type_id =
      OptionalFromPB(message->has_chassis_type_id(), message->chassis_type_id());
  filter.created_by_user_id =
      OptionalFromPB(message->has_created_by_user_id(), message->created_by_user_id());
  filter.facility_id = OptionalFromPB(message->has_facility_id(), message->facility_id());
  filter.id = OptionalFromPB(message->has_id(), message->id());
  filter.ids = ListFromPB(message->ids());
  filter.name = OptionalFromPB(message->has_name(), message->name());
  filter.owner_group_id = OptionalFromPB(message->has_owner_group_id(), message->owner_group_id());
  filter.owner_team_id = OptionalFromPB(message->has_owner_team_id(), message->owner_team_id());
  filter.owner_user_id = OptionalFromPB(message->has_owner_user_id(), message->owner_user_id());
  filter.parent_chassis_id =
      OptionalFromPB(message->has_parent_chassis_id(), message->parent_chassis_id());
  filter.tag_ids = ListFromPB(message->tag_ids());
  // Stored names lack the enum's prefix, so CT_Rack becomes "Rack". The other branch clears a type
  // left over from an earlier use of the filter.
  if (message->has_type()) {
    filter.type = generated::StoredEnumName(message->type());
  } else {
    filter.type.reset();
  }
}

user::v1::ChassisFilter ToPB(const ChassisFilter& filter) {
  user::v1::ChassisFilter message;
  if (filter.asset_tag) message.set_asset_tag(*filter.asset_tag);
  if (filter.chassis_type_id) message.set_chassis_type_id(*filter.chassis_type_id);
  if (filter.created_by_user_id) message.set_created_by_user_id(*filter.created_by_user_id);
  if (filter.facility_id) message.set_facility_id(*filter.facility_id);
  if (filter.id) message.set_id(*filter.id);
  // Repeated fields have no presence, so an empty list adds nothing and reads back as no
  // condition.
  message.mutable_ids()->Add(filter.ids.begin(), filter.ids.end());
  if (filter.name) message.set_name(*filter.name);
  if (filter.owner_group_id) message.set_owner_group_id(*filter.owner_group_id);
  if (filter.owner_team_id) message.set_owner_team_id(*filter.owner_team_id);
  if (filter.owner_user_id) message.set_owner_user_id(*filter.owner_user_id);
  if (filter.parent_chassis_id) message.set_parent_chassis_id(*filter.parent_chassis_id);
  message.mutable_tag_ids()->Add(filter.tag_ids.begin(), filter.tag_ids.end());
  if (filter.type) {
    // The enum is named explicitly because the stored text alone cannot tell the template which
    // enum to search.
    message.set_type(generated::EnumFromStoredName<redfish::v1::ChassisType>(*filter.type));
  }
  return message;
}

}  // namespace vornal::dao
