/*
 * Converts the conditions of a device listing between the protobuf message and the filter struct.
 * FromPB() replaces the conditions that the message can carry, and ToPB() writes the same set into
 * a new message. The filter also holds server-side settings that neither function reads or writes:
 * the `fields` map, the permitted readers and the paging values. A filter rebuilt from its own
 * message therefore comes back without them.
 */
#include "cmd/api/storage/dao/device_filter.h"

#include "cmd/api/storage/dao/filter_pb.h"

namespace vornal::dao {

void FromPB(const user::v1::DeviceFilter* message, DeviceFilter& filter) {
  // Returns before any assignment, so earlier conditions survive a null message, whereas an empty
  // message clears them.
  if (message == nullptr) return;
  filter.asset_tag = OptionalFromPB(message->has_asset_tag(), message->asset_tag());
  filter.chassis_id = OptionalFromPB(message->has_chassis_id(), message->chassis_id());
  // The message spells this field "create_by", the filter "created_by"; both mean the same
  // condition.
  filter.created_by_or_owner_user_id = OptionalFromPB(message->has_create_by_or_owner_user_id(),
                                                      message->create_by_or_owner_user_id());
  filter.created_by_user_id =
      OptionalFromPB(message->has_created_by_user_id(), message->created_by_user_id());
  filter.device_type_id = OptionalFromPB(message->has_device_type_id(), message->device_type_id());
  filter.fan_profile_id = OptionalFromPB(message->has_fan_profile_id(), message->fan_profile_id());
  filter.id = OptionalFromPB(message->has_id(), message->id());
  filter.ids = ListFromPB(message->ids());
  filter.inherited_owner_group_id =
      OptionalFromPB(message->has_inherited_owner_group_id(), message->inherited_owner_group_id());
  filter.mac_addr = OptionalFromPB(message->has_mac_addr(), message->mac_addr());
  filter.name = OptionalFromPB(message->has_name(), message->name());
  filter.owner_group_id = OptionalFromPB(message->has_owner_group_id(), message->owner_group_id());
  filter.owner_team_id = OptionalFromPB(message->has_owner_team_id(), message->owner_team_id());
  filter.owner_user_id = OptionalFromPB(message->has_owner_user_id(), message->owner_user_id());
  filter.serial_number = OptionalFromPB(message->has_serial_number(), message->serial_number());
  // Nothing after this resets the remaining fields: a filter whose `limit` was 50 before the call
  // still has 50 afterwards, so a reused filter keeps its old page and readers.
  filter.tag_ids = ListFromPB(message->tag_ids());
}

user::v1::DeviceFilter ToPB(const DeviceFilter& filter) {
  user::v1::DeviceFilter message;
  if (filter.asset_tag) message.set_asset_tag(*filter.asset_tag);
  if (filter.chassis_id) message.set_chassis_id(*filter.chassis_id);
  // The two creator conditions are separate fields and may both be set; neither replaces the other
  // here.
  if (filter.created_by_or_owner_user_id)
    message.set_create_by_or_owner_user_id(*filter.created_by_or_owner_user_id);
  if (filter.created_by_user_id) message.set_created_by_user_id(*filter.created_by_user_id);
  if (filter.device_type_id) message.set_device_type_id(*filter.device_type_id);
  if (filter.fan_profile_id) message.set_fan_profile_id(*filter.fan_profile_id);
  if (filter.id) message.set_id(*filter.id);
  // Both `id` and `ids` are copied when present. With id "a" and ids {"b"} the message carries
  // both, and the rule that the list wins is left to whoever applies the filter.
  message.mutable_ids()->Add(filter.ids.begin(), filter.ids.end());
  if (filter.inherited_owner_group_id)
    message.set_inherited_owner_group_id(*filter.inherited_owner_group_id);
  if (filter.mac_addr) message.set_mac_addr(*filter.mac_addr);
  if (filter.name) message.set_name(*filter.name);
  if (filter.owner_group_id) message.set_owner_group_id(*filter.owner_group_id);
  if (filter.owner_team_id) message.set_owner_team_id(*filter.owner_team_id);
  if (filter.owner_user_id) message.set_owner_user_id(*filter.owner_user_id);
  if (filter.serial_number) message.set_serial_number(*filter.serial_number);
  // Elements are appended in order, duplicates included; the message starts empty, so the result
  // equals the filter's list.
  message.mutable_tag_ids()->Add(filter.tag_ids.begin(), filter.tag_ids.end());
  return message;
}

}  // namespace vornal::dao
