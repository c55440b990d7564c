/*
 * Converts chassis types and their capabilities between the model structs and the user service's
 * messages. The list functions apply the single conversions element by element and keep the order.
 * Neither direction reports errors: an absent or oversized value is mapped to a default or a limit
 * instead.
 */
#include "cmd/api/storage/model/chassis_type_pb.h"

#include "cmd/api/storage/model/pb_common.h"

namespace vornal::model {

void FromPB(const user::v1::ChassisCapabilities& message, ChassisCapabilities& capabilities) {
  // The message field is wider than the model's 8 bits. Clamping turns 300 into 255, where a plain
  // cast would wrap it to 44.
  capabilities.device_capacity = ClampToUint8(message.device_capacity());
  capabilities.has_node_ident_led =
      BoolOrFalse(message.has_has_node_ident_led(), message.has_node_ident_led());
}

void FromPB(const user::v1::ChassisType& message, ChassisType& chassis_type) {
  chassis_type.id = message.id();
  // Needed when the caller passes in a used object: without the reset, a message that has no
  // capabilities would leave the old ones in place.
  chassis_type.capabilities = ChassisCapabilities{};
  if (message.has_capabilities()) FromPB(message.capabilities(), chassis_type.capabilities);
  chassis_type.manufacturer = message.manufacturer();
  chassis_type.model = message.model();
  chassis_type.part_number = message.part_number();
  chassis_type.type = message.type();
  chassis_type.url = message.url();
  // A missing creation or update time becomes the zero time, whereas a missing deletion time stays
  // unset, which marks the entry as not deleted.
  chassis_type.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  chassis_type.created_by_user_id = message.created_by_user_id();
  chassis_type.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  chassis_type.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  chassis_type.updated_by_user_id = message.updated_by_user_id();
}

user::v1::ChassisType ToPB(const ChassisType& chassis_type) {
  user::v1::ChassisType message;
  message.set_id(chassis_type.id);
  // Empty texts are left unset from here on. FromPB reads an unset text as empty, so nothing is
  // lost on the way back.
  if (!chassis_type.manufacturer.empty()) message.set_manufacturer(chassis_type.manufacturer);
  if (!chassis_type.model.empty()) message.set_model(chassis_type.model);
  if (!chassis_type.part_number.empty()) message.set_part_number(chassis_type.part_number);
  if (!chassis_type.type.empty()) message.set_type(chassis_type.type);
  if (!chassis_type.url.empty()) message.set_url(chassis_type.url);
  // mutable_capabilities creates the submessage, so it is present even when the capacity is 0 and
  // the LED flag false.
  user::v1::ChassisCapabilities& capabilities = *message.mutable_capabilities();
  capabilities.set_device_capacity(chassis_type.capabilities.device_capacity);
  capabilities.set_has_node_ident_led(chassis_type.capabilities.has_node_ident_led);
  *message.mutable_created_at() = TimestampPB(chassis_type.created_at);
  if (!chassis_type.created_by_user_id.empty()) {
    message.set_created_by_user_id(chassis_type.created_by_user_id);
  }
  // Sent only when set; a zero time here would read back as a deletion time.
  if (chassis_type.deleted_at) {
    *message.mutable_deleted_at() = TimestampPB(*chassis_type.deleted_at);
  }
  *message.mutable_updated_at() = TimestampPB(chassis_type.updated_at);
  if (!chassis_type.updated_by_user_id.empty()) {
    message.set_updated_by_user_id(chassis_type.updated_by_user_id);
  }
  return message;
}

std::vector<ChassisType> ChassisTypesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::ChassisType>& messages) {
  // Creates the elements up front so that each message fills its own slot by index; an empty list
  // gives an empty vector.
  std::vector<ChassisType> chassis_types(messages.size());
  for (int i = 0; i < messages.size(); ++i) FromPB(messages[i], chassis_types[i]);
  return chassis_types;
}

google::protobuf::RepeatedPtrField<user::v1::ChassisType> ChassisTypesToPB(
    const std::vector<ChassisType>& chassis_types) {
  google::protobuf::RepeatedPtrField<user::v1::ChassisType> messages;
  // Reserve takes an int, hence the cast; it avoids repeated growth while adding.
  messages.Reserve(static_cast<int>(chassis_types.size()));
  for (const ChassisType& chassis_type : chassis_types) *messages.Add() = ToPB(chassis_type);
  return messages;
}

}  // namespace vornal::model
