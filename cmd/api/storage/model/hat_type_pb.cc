/*
 * Converts hat types between the record and its protobuf message, singly or as whole lists. The
 * list functions run the single conversion on each element in order, so position i of the result
 * comes from position i of the input. Going out, an empty text other than the identifier leaves
 * its message field untouched.
 */
#include "cmd/api/storage/model/hat_type_pb.h"

#include "cmd/api/storage/model/pb_common.h"

namespace vornal::model {

void FromPB(const user::v1::HatCapabilities& /*message*/, HatCapabilities& /*capabilities*/) {}

void FromPB(const user::v1::HatType& message, HatType& hat_type) {
  hat_type.id = message.id();
  hat_type.manufacturer = message.manufacturer();
  hat_type.model = message.model();
  hat_type.part_number = message.part_number();
  hat_type.url = message.url();
  // Presence is passed along with the value because the getter of an absent submessage answers a
  // default Timestamp, which by itself would read as the Unix epoch.
  hat_type.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  hat_type.created_by_user_id = message.created_by_user_id();
  hat_type.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  hat_type.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  hat_type.updated_by_user_id = message.updated_by_user_id();
}

user::v1::HatType ToPB(const HatType& hat_type) {
  user::v1::HatType message;
  // Set without the emptiness test that the other texts get.
  message.set_id(hat_type.id);
  if (!hat_type.manufacturer.empty()) message.set_manufacturer(hat_type.manufacturer);
  if (!hat_type.model.empty()) message.set_model(hat_type.model);
  if (!hat_type.part_number.empty()) message.set_part_number(hat_type.part_number);
  if (!hat_type.url.empty()) message.set_url(hat_type.url);
  *message.mutable_created_at() = TimestampPB(hat_type.created_at);
  if (!hat_type.created_by_user_id.empty()) {
    message.set_created_by_user_id(hat_type.created_by_user_id);
  }
  if (hat_type.deleted_at) *message.mutable_deleted_at() = TimestampPB(*hat_type.deleted_at);
  *message.mutable_updated_at() = TimestampPB(hat_type.updated_at);
  if (!hat_type.updated_by_user_id.empty()) {
    message.set_updated_by_user_id(hat_type.updated_by_user_id);
  }
  return message;
}

std::vector<HatType> HatTypesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::HatType>& messages) {
  // The vector is created at full size so that each record can be filled in place through the
  // reference FromPB takes; an empty input gives an empty vector.
  std::vector<HatType> hat_types(messages.size());
  for (int i = 0; i < messages.size(); ++i) FromPB(messages[i], hat_types[i]);
  return hat_types;
}

google::protobuf::RepeatedPtrField<user::v1::HatType> HatTypesToPB(
    const std::vector<HatType>& hat_types) {
  google::protobuf::RepeatedPtrField<user::v1::HatType> messages;
  messages.Reserve(static_cast<int>(hat_types.size()));
  for (const HatType& hat_type : hat_types) *messages.Add() = ToPB(hat_type);
  return messages;
}

}  // namespace vornal::model
