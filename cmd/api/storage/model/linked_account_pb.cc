/*
 * Converts linked accounts and their nested identities between records and protobuf messages. The
 * account conversions call the identity overloads for the nested part, and lists are only
 * converted from messages to records. The `sign_in` text takes no part in either direction: a
 * message can neither set it nor reveal it.
 */
#include "cmd/api/storage/model/linked_account_pb.h"

#include "cmd/api/storage/model/pb_common.h"
#include "cmd/api/storage/model/pb_lists.h"

namespace vornal::model {

void FromPB(const user::v1::LinkedAccount::Identity& message, LinkedAccountIdentity& identity) {
  identity.email = message.email();
  identity.email_verified = message.email_verified();
  identity.preferred_username = message.preferred_username();
  identity.user_id = message.user_id();
  identity.user_name = message.user_name();
}

user::v1::LinkedAccount::Identity ToPB(const LinkedAccountIdentity& identity) {
  user::v1::LinkedAccount::Identity message;
  if (!identity.email.empty()) message.set_email(identity.email);
  message.set_email_verified(identity.email_verified);
  if (!identity.preferred_username.empty()) {
    message.set_preferred_username(identity.preferred_username);
  }
  if (!identity.user_id.empty()) message.set_user_id(identity.user_id);
  if (!identity.user_name.empty()) message.set_user_name(identity.user_name);
  return message;
}

// Fills an existing record in place. Apart from the identity, which depends on presence, and
// `sign_in`, which is not touched, each field is overwritten, so an absent text clears the old
// one.
void FromPB(const user::v1::LinkedAccount& message, LinkedAccount& linked_account) {
  linked_account.id = message.id();
  // Without this check an absent identity would read as a default message and wipe the stored one.
  // With it, a record whose provider user id is "7" keeps "7" when the message has no identity,
  // but gets an empty id when the message has an identity without one.
  if (message.has_identity()) {
    LinkedAccountIdentity identity;
    FromPB(message.identity(), identity);
    linked_account.identity = std::move(identity);
  }
  linked_account.identity_provider = message.identity_provider();
  linked_account.user_id = message.user_id();
  linked_account.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  linked_account.created_by_user_id = message.created_by_user_id();
  // Stays optional in the record, because a link that was not deleted has no deletion time; the
  // creation and update times below and above are plain values.
  linked_account.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  linked_account.deleted_by_user_id = message.deleted_by_user_id();
  linked_account.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  linked_account.updated_by_user_id = message.updated_by_user_id();
}

user::v1::LinkedAccount ToPB(const LinkedAccount& linked_account) {
  user::v1::LinkedAccount message;
  // A record without an id yields a message without one. The identity that follows is created
  // through its mutable accessor, so has_identity() is true even for an all-empty identity, and
  // FromPB() on the result replaces the identity whole.
  if (!linked_account.id.empty()) message.set_id(linked_account.id);
  *message.mutable_identity() = ToPB(linked_account.identity);
  message.set_identity_provider(linked_account.identity_provider);
  if (!linked_account.user_id.empty()) message.set_user_id(linked_account.user_id);
  *message.mutable_created_at() = TimestampPB(linked_account.created_at);
  if (!linked_account.created_by_user_id.empty()) {
    message.set_created_by_user_id(linked_account.created_by_user_id);
  }
  // Calling the mutable accessor alone would already mark the deletion time as present, so it must
  // stay inside this check.
  if (linked_account.deleted_at) {
    *message.mutable_deleted_at() = TimestampPB(*linked_account.deleted_at);
  }
  if (!linked_account.deleted_by_user_id.empty()) {
    message.set_deleted_by_user_id(linked_account.deleted_by_user_id);
  }
  *message.mutable_updated_at() = TimestampPB(linked_account.updated_at);
  if (!linked_account.updated_by_user_id.empty()) {
    message.set_updated_by_user_id(linked_account.updated_by_user_id);
  }
  return message;
}

std::vector<LinkedAccount> LinkedAccountsFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::LinkedAccount>& messages) {
  return RecordsFromPB<LinkedAccount>(messages);
}

}  // namespace vornal::model
