/*
 * Converts invites between the record and its protobuf message, and lists of them from messages
 * only. The type needs translating, since the record holds a name where the message holds an enum
 * number. Other empty texts are left unset in the message.
 */
#include "cmd/api/storage/model/invite_pb.h"

#include "cmd/api/storage/model/pb_common.h"
#include "cmd/api/storage/model/pb_lists.h"
#include "internal/generated/stored_enum_name.h"
#include "vornal/user/v1/enums.pb.h"

namespace vornal::model {

void FromPB(const user::v1::Invite& message, Invite& invite) {
  invite.id = message.id();
  // The member IT_JoinATeam is kept as "JoinATeam"; ToPB performs the reverse lookup.
  invite.type = generated::StoredEnumName(message.type());
  invite.description = message.description();
  invite.recipient_email = message.recipient_email();
  invite.team_id = message.team_id();
  invite.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  invite.created_by_user_id = message.created_by_user_id();
  // No deletion time in the message gives an empty optional, which ToPB in turn leaves out.
  invite.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  // The deleting user is kept in the store only: neither read from a message nor sent.
}

user::v1::Invite ToPB(const Invite& invite) {
  user::v1::Invite message;
  if (!invite.id.empty()) message.set_id(invite.id);
  // The enum is named as template argument because the text alone doesn't say which enum to
  // search. The type is set even when the name is empty.
  message.set_type(generated::EnumFromStoredName<user::v1::InviteType>(invite.type));
  if (!invite.description.empty()) message.set_description(invite.description);
  if (!invite.recipient_email.empty()) message.set_recipient_email(invite.recipient_email);
  if (!invite.team_id.empty()) message.set_team_id(invite.team_id);
  *message.mutable_created_at() = TimestampPB(invite.created_at);
  if (!invite.created_by_user_id.empty()) {
    message.set_created_by_user_id(invite.created_by_user_id);
  }
  if (invite.deleted_at) *message.mutable_deleted_at() = TimestampPB(*invite.deleted_at);
  return message;
}

std::vector<Invite> InvitesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::Invite>& messages) {
  return RecordsFromPB<Invite>(messages);
}

}  // namespace vornal::model
