/*
 * Converts invite conditions between the protobuf message and the storage filter. Three texts are
 * copied as they are; the type is an enum in the message but a stored name in the filter, so it is
 * translated each way.
 */
#include "cmd/api/storage/dao/invite_filter.h"

#include "cmd/api/storage/dao/filter_pb.h"
#include "internal/generated/stored_enum_name.h"
#include "vornal/user/v1/enums.pb.h"

namespace vornal::dao {

void FromPB(const user::v1::InviteFilter* message, InviteFilter& filter) {
  if (message == nullptr) return;
  filter.created_by_user_id =
      OptionalFromPB(message->has_created_by_user_id(), message->created_by_user_id());
  filter.recipient_email =
      OptionalFromPB(message->has_recipient_email(), message->recipient_email());
  filter.team_id = OptionalFromPB(message->has_team_id(), message->team_id());
  if (message->has_type()) {
    filter.type = generated::StoredEnumName(message->type());
  } else {
    // Without this, a reused filter would keep the type of an earlier message.
    filter.type.reset();
  }
}

user::v1::InviteFilter ToPB(const InviteFilter& filter) {
  user::v1::InviteFilter message;
  if (filter.created_by_user_id) message.set_created_by_user_id(*filter.created_by_user_id);
  if (filter.recipient_email) message.set_recipient_email(*filter.recipient_email);
  if (filter.team_id) message.set_team_id(*filter.team_id);
  if (filter.type) {
    // The stored name is plain text, so the template argument says which enum it belongs to.
    message.set_type(generated::EnumFromStoredName<user::v1::InviteType>(*filter.type));
  }
  return message;
}

}  // namespace vornal::dao
