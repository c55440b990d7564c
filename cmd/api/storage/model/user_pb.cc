/*
 * Copies a user between the stored record and its protobuf account message, field by field in each
 * direction. FromPB overwrites an existing record in place, while ToPB builds a new message.
 * Neither handles the groups or the password, so a user sent out and read back into a fresh User
 * returns without them.
 */
#include "cmd/api/storage/model/user_pb.h"

#include "cmd/api/storage/model/pb_common.h"

namespace vornal::model {

// Fields missing from the message are not skipped: an unset text reads as empty and replaces what
// the record held, so a partial message erases data.
void FromPB(const user::v1::Account& message, User& user) {
  user.id = message.id();
  user.email = message.email();
  user.email_confirmed = message.email_confirmed();
  user.first = message.first();
  user.last = message.last();
  user.linked_account_ids = ListFromPB(message.linked_account_ids());
  user.payment_method_ids = ListFromPB(message.payment_method_ids());
  user.role_ids = ListFromPB(message.role_ids());
  user.service_instance_ids = ListFromPB(message.service_instance_ids());
  user.team_ids = ListFromPB(message.team_ids());
  user.username = message.username();
  // An unset time reads as a default message, which looks like the epoch, so its presence is
  // passed along to tell the two apart.
  user.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  user.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  user.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
}

user::v1::Account ToPB(const User& user) {
  user::v1::Account message;
  // Empty texts stay unset, so has_email() is false for a user without an address; FromPB reads
  // them back as empty.
  if (!user.id.empty()) message.set_id(user.id);
  if (!user.email.empty()) message.set_email(user.email);
  message.set_email_confirmed(user.email_confirmed);
  if (!user.first.empty()) message.set_first(user.first);
  if (!user.last.empty()) message.set_last(user.last);
  message.mutable_linked_account_ids()->Add(user.linked_account_ids.begin(),
                                            user.linked_account_ids.end());
  message.mutable_payment_method_ids()->Add(user.payment_method_ids.begin(),
                                            user.payment_method_ids.end());
  message.mutable_role_ids()->Add(user.role_ids.begin(), user.role_ids.end());
  message.mutable_service_instance_ids()->Add(user.service_instance_ids.begin(),
                                              user.service_instance_ids.end());
  message.mutable_team_ids()->Add(user.team_ids.begin(), user.team_ids.end());
  *message.mutable_created_at() = TimestampPB(user.created_at);
  if (user.deleted_at) *message.mutable_deleted_at() = TimestampPB(*user.deleted_at);
  *message.mutable_updated_at() = TimestampPB(user.updated_at);
  message.set_username(user.username);
  return message;
}

}  // namespace vornal::model
