/*
 * Converts API keys between the record and the user service's protobuf message. FromPB assigns all
 * of the record's fields, so a reused record keeps nothing of its former text. ToPB leaves empty
 * texts other than the key unset, and since an unset protobuf string reads as empty, the trip back
 * gives the same record.
 */
#include "cmd/api/storage/model/api_key_pb.h"

#include "cmd/api/storage/model/pb_common.h"
#include "cmd/api/storage/model/pb_lists.h"

namespace vornal::model {

void FromPB(const user::v1::ApiKey& message, ApiKey& api_key) {
  api_key.id = message.id();
  api_key.key = message.private_key();
  api_key.description = message.description();
  api_key.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  api_key.created_by_user_id = message.created_by_user_id();
  api_key.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  api_key.deleted_by_user_id = message.deleted_by_user_id();
  api_key.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
}

user::v1::ApiKey ToPB(const ApiKey& api_key) {
  user::v1::ApiKey message;
  if (!api_key.id.empty()) message.set_id(api_key.id);
  // Set even when empty, unlike the other texts.
  message.set_private_key(api_key.key);
  if (!api_key.description.empty()) message.set_description(api_key.description);
  *message.mutable_created_at() = TimestampPB(api_key.created_at);
  if (!api_key.created_by_user_id.empty()) {
    message.set_created_by_user_id(api_key.created_by_user_id);
  }
  // Presence alone tells the receiver that the key is deleted.
  if (api_key.deleted_at) *message.mutable_deleted_at() = TimestampPB(*api_key.deleted_at);
  if (!api_key.deleted_by_user_id.empty()) {
    message.set_deleted_by_user_id(api_key.deleted_by_user_id);
  }
  *message.mutable_updated_at() = TimestampPB(api_key.updated_at);
  return message;
}

std::vector<ApiKey> ApiKeysFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::ApiKey>& messages) {
  return RecordsFromPB<ApiKey>(messages);
}

}  // namespace vornal::model
