/*
 * Converts HATs between the record and the protobuf message, singly and in lists. FromPB replaces
 * all members of its target, so a field missing from the message clears the old value. ToPB skips
 * empty texts, except for the device identifier.
 */
#include "cmd/api/storage/model/hat_pb.h"

#include "cmd/api/storage/model/pb_common.h"

namespace vornal::model {

void FromPB(const user::v1::Hat& message, Hat& hat) {
  hat.id = message.id();
  hat.description = message.description();
  hat.device_id = message.device_id();
  hat.hat_type_id = message.hat_type_id();
  // The flag tells a missing time from a real one, since an unset Timestamp reads as the Unix
  // epoch. A missing time becomes the zero Time in year 1.
  hat.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  hat.created_by_user_id = message.created_by_user_id();
  hat.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  hat.deleted_by_user_id = message.deleted_by_user_id();
  hat.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  hat.updated_by_user_id = message.updated_by_user_id();
}

user::v1::Hat ToPB(const Hat& hat) {
  user::v1::Hat message;
  if (!hat.id.empty()) message.set_id(hat.id);
  if (!hat.description.empty()) message.set_description(hat.description);
  // Not checked for empty, unlike the HAT type below.
  message.set_device_id(hat.device_id);
  if (!hat.hat_type_id.empty()) message.set_hat_type_id(hat.hat_type_id);
  *message.mutable_created_at() = TimestampPB(hat.created_at);
  if (!hat.created_by_user_id.empty()) message.set_created_by_user_id(hat.created_by_user_id);
  // An absent time must not reach the mutable accessor, which would mark the field as set.
  if (hat.deleted_at) *message.mutable_deleted_at() = TimestampPB(*hat.deleted_at);
  if (!hat.deleted_by_user_id.empty()) message.set_deleted_by_user_id(hat.deleted_by_user_id);
  *message.mutable_updated_at() = TimestampPB(hat.updated_at);
  if (!hat.updated_by_user_id.empty()) message.set_updated_by_user_id(hat.updated_by_user_id);
  return message;
}

std::vector<Hat> HatsFromPB(const google::protobuf::RepeatedPtrField<user::v1::Hat>& messages) {
  // Sized up front so that each index exists before FromPB writes to it; no messages give an empty
  // vector.
  std::vector<Hat> hats(messages.size());
  for (int i = 0; i < messages.size(); ++i) FromPB(messages[i], hats[i]);
  return hats;
}

google::protobuf::RepeatedPtrField<user::v1::Hat> HatsToPB(const std::vector<Hat>& hats) {
  google::protobuf::RepeatedPtrField<user::v1::Hat> messages;
  // Reserve takes an int, hence the cast. It only allocates; Add() still appends the elements.
  messages.Reserve(static_cast<int>(hats.size()));
  for (const Hat& hat : hats) *messages.Add() = ToPB(hat);
  return messages;
}

}  // namespace vornal::model
