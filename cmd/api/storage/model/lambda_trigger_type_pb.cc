/*
 * Converts trigger types between the record and its protobuf message, one at a time or as lists.
 * FromPB() fills a record the caller supplies, ToPB() builds a new message, and the list functions
 * pass whole lists to the shared record helpers.
 */
#include "cmd/api/storage/model/lambda_trigger_type_pb.h"

#include "cmd/api/storage/model/pb_common.h"
#include "cmd/api/storage/model/pb_lists.h"

namespace vornal::model {

// Every field of the record is overwritten, so a text the message lacks arrives as empty instead
// of keeping the old one.
void FromPB(const user::v1::LambdaTriggerType& message, LambdaTriggerType& trigger_type) {
  trigger_type.id = message.id();
  trigger_type.description = message.description();
  trigger_type.name = message.name();
  // An absent timestamp reads as a default one, which means 1970, so the presence flag goes along
  // to tell the two apart.
  trigger_type.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  trigger_type.created_by_user_id = message.created_by_user_id();
  trigger_type.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  trigger_type.updated_by_user_id = message.updated_by_user_id();
}

user::v1::LambdaTriggerType ToPB(const LambdaTriggerType& trigger_type) {
  user::v1::LambdaTriggerType message;
  message.set_id(trigger_type.id);
  message.set_name(trigger_type.name);
  message.set_description(trigger_type.description);
  *message.mutable_created_at() = TimestampPB(trigger_type.created_at);
  // An empty user id is left unset, unlike the three texts above, which are set even when empty.
  if (!trigger_type.created_by_user_id.empty()) {
    message.set_created_by_user_id(trigger_type.created_by_user_id);
  }
  *message.mutable_updated_at() = TimestampPB(trigger_type.updated_at);
  if (!trigger_type.updated_by_user_id.empty()) {
    message.set_updated_by_user_id(trigger_type.updated_by_user_id);
  }
  return message;
}

std::vector<LambdaTriggerType> LambdaTriggerTypesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::LambdaTriggerType>& messages) {
  return RecordsFromPB<LambdaTriggerType>(messages);
}

google::protobuf::RepeatedPtrField<user::v1::LambdaTriggerType> LambdaTriggerTypesToPB(
    const std::vector<LambdaTriggerType>& trigger_types) {
  return RecordsToPB<user::v1::LambdaTriggerType>(trigger_types);
}

}  // namespace vornal::model
