/*
 * Converts SSH keys between the stored record and the protobuf message, with lists converted from
 * messages through the shared helper. Empty optional text is left unset on the way out and reads
 * back as empty.
 */
#include "cmd/api/storage/model/ssh_key_pb.h"

#include "cmd/api/storage/model/pb_common.h"
#include "cmd/api/storage/model/pb_lists.h"

namespace vornal::model {

// Overwrites each member of the record, so nothing it held before survives, the fingerprint
// included.
void FromPB(const user::v1::SshKey& message, SshKey& ssh_key) {
  ssh_key.id = message.id();
  ssh_key.fingerprint = message.fingerprint();
  ssh_key.name = message.name();
  ssh_key.public_key = message.public_key();
  ssh_key.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  ssh_key.created_by_user_id = message.created_by_user_id();
  ssh_key.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  ssh_key.deleted_by_user_id = message.deleted_by_user_id();
  ssh_key.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
}

user::v1::SshKey ToPB(const SshKey& ssh_key) {
  user::v1::SshKey message;
  if (!ssh_key.id.empty()) message.set_id(ssh_key.id);
  // A key without a fingerprint is sent with the field unset; the name and public key are set even
  // when empty.
  if (!ssh_key.fingerprint.empty()) message.set_fingerprint(ssh_key.fingerprint);
  message.set_name(ssh_key.name);
  message.set_public_key(ssh_key.public_key);
  *message.mutable_created_at() = TimestampPB(ssh_key.created_at);
  if (!ssh_key.created_by_user_id.empty()) {
    message.set_created_by_user_id(ssh_key.created_by_user_id);
  }
  // An unset deletion time must leave the message field untouched, since has_deleted_at() decides
  // what FromPB reads.
  if (ssh_key.deleted_at) *message.mutable_deleted_at() = TimestampPB(*ssh_key.deleted_at);
  if (!ssh_key.deleted_by_user_id.empty()) {
    message.set_deleted_by_user_id(ssh_key.deleted_by_user_id);
  }
  *message.mutable_updated_at() = TimestampPB(ssh_key.updated_at);
  return message;
}

std::vector<SshKey> SshKeysFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::SshKey>& messages) {
  return RecordsFromPB<SshKey>(messages);
}

}  // namespace vornal::model
