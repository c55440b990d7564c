/*
 * Converts device type records to and from their protobuf messages. The single-record functions do
 * the field work, and the list functions call them once for each element, keeping the order. An
 * unset text arrives as an empty one, and an empty one is sent as unset, apart from the id. The
 * creation and update times are always sent.
 */
#include "cmd/api/storage/model/device_type_pb.h"

#include "cmd/api/storage/model/pb_common.h"

namespace vornal::model {

void FromPB(const user::v1::DeviceType& message, DeviceType& device_type) {
  device_type.id = message.id();
  device_type.manufacturer = message.manufacturer();
  device_type.model = message.model();
  device_type.part_number = message.part_number();
  device_type.created_by_user_id = message.created_by_user_id();
  device_type.updated_by_user_id = message.updated_by_user_id();
  // An absent time becomes the zero time, written as 0001-01-01T00:00:00Z in JSON, while an absent
  // deleted_at below becomes an empty optional.
  device_type.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  device_type.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  device_type.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
}

user::v1::DeviceType ToPB(const DeviceType& device_type) {
  user::v1::DeviceType message;
  // Set even when empty, unlike the texts below.
  message.set_id(device_type.id);
  // An empty text stays unset, so that has_part_number(), for example, is false on the result.
  if (!device_type.manufacturer.empty()) message.set_manufacturer(device_type.manufacturer);
  if (!device_type.model.empty()) message.set_model(device_type.model);
  if (!device_type.part_number.empty()) message.set_part_number(device_type.part_number);
  if (!device_type.created_by_user_id.empty()) {
    message.set_created_by_user_id(device_type.created_by_user_id);
  }
  if (!device_type.updated_by_user_id.empty()) {
    message.set_updated_by_user_id(device_type.updated_by_user_id);
  }
  *message.mutable_created_at() = TimestampPB(device_type.created_at);
  *message.mutable_updated_at() = TimestampPB(device_type.updated_at);
  if (device_type.deleted_at) *message.mutable_deleted_at() = TimestampPB(*device_type.deleted_at);
  return message;
}

std::vector<DeviceType> DeviceTypesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::DeviceType>& messages) {
  // Sized up front so that each message fills the element at its own index in place.
  std::vector<DeviceType> device_types(messages.size());
  for (int i = 0; i < messages.size(); ++i) FromPB(messages[i], device_types[i]);
  return device_types;
}

google::protobuf::RepeatedPtrField<user::v1::DeviceType> DeviceTypesToPB(
    const std::vector<DeviceType>& device_types) {
  google::protobuf::RepeatedPtrField<user::v1::DeviceType> messages;
  messages.Reserve(static_cast<int>(device_types.size()));
  for (const DeviceType& device_type : device_types) *messages.Add() = ToPB(device_type);
  return messages;
}

}  // namespace vornal::model
