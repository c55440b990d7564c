// The SSH-key validation, access rule and four SSH-key operations. A key belongs to its
// creator alone; the service, not the user, sets its fingerprint.

#include "cmd/api/storage/dao/ssh_key_filter.h"
#include "cmd/api/storage/dao/ssh_keys_dao.h"
#include "cmd/api/storage/model/ssh_key_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/sshkey/sshkey.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

// Creates, finds, lists and softly deletes SSH key records through the key DAO held in the
// server's components. Each operation logs its entry and resolves the caller first, ending there
// when that fails. Create runs the validation, which also completes the record, before storing it.
// Find and delete load the record and test its creator before they answer or remove it, while
// listing narrows the query and then tests each row again.
constexpr char kSshKeyKind[] = "a sshKey";

// Compares creators and looks at nothing else, so sharing a team or group with the creator gives
// no access.
bool canWriteSshKey(const std::string& user_id, const model::SshKey& ssh_key) {
  return ssh_key.created_by_user_id == user_id;
}

bool canReadSshKey(const std::string& user_id, const model::SshKey& ssh_key) {
  return canWriteSshKey(user_id, ssh_key);
}

}  // namespace

ValidationResult UserGrpcServer::ValidateSshKey(model::SshKey& ssh_key) const {
  // The key check and the name check report into one list, so a request with neither a key nor a
  // name gets two findings at once.
  std::vector<jsonapi::ErrorObject> errors;
  if (ssh_key.public_key.empty()) {
    errors.push_back(ValidationError("A public key is required"));
  } else if (std::optional<sshkey::PublicKey> key = sshkey::FirstAuthorizedKey(ssh_key.public_key);
             !key.has_value()) {
    errors.push_back(ValidationError("Failed parsing provided public key"));
  } else {
    // A name that was given is kept. With none, a key line ending in the comment "laptop" is named
    // "laptop".
    if (ssh_key.name.empty()) ssh_key.name = key->comment;
    // Replaces any fingerprint the request carried, so the stored one derives from the key text.
    ssh_key.fingerprint = key->md5_fingerprint;
  }
  // Must follow the fallback to the key's comment: tested earlier, it would refuse a nameless key
  // whose comment can serve.
  if (ssh_key.name.empty()) errors.push_back(ValidationError("A name is required"));
  return errors;
}

absl::StatusOr<user::v1::CreateSshKeyResponse> UserGrpcServer::CreateSshKey(
    grpc::CallContext& ctx, const user::v1::CreateSshKeyRequest& request) {
  LogEntry(logger_, "CreateSshKey", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  model::SshKey ssh_key;
  model::FromPB(request.ssh_key(), ssh_key);
  DropAuditFields(ssh_key);
  // Set after the conversion so that a creator named in the request does not stand; the access
  // rule rests on this field.
  ssh_key.created_by_user_id = caller;
  // Has to run before the store call, since it writes the fingerprint and perhaps the name into
  // this same record.
  RETURN_IF_ERROR(ValidationAnswer(logger_, "SSH key", ValidateSshKey(ssh_key)));
  if (absl::Status status = c_.ssh_keys_dao.Create(ssh_key); !status.ok()) {
    return InternalAnswer(logger_, "Failed creating new SSH key", status);
  }
  user::v1::CreateSshKeyResponse response;
  *response.mutable_ssh_key() = model::ToPB(ssh_key);
  return response;
}

absl::StatusOr<user::v1::FindSshKeyResponse> UserGrpcServer::FindSshKey(
    grpc::CallContext& ctx, const user::v1::FindSshKeyRequest& request) {
  LogEntry(logger_, "FindSshKey", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  // The request carries just an identifier, so the record must be loaded before its creator can be
  // compared with the caller.
  absl::StatusOr<model::SshKey> stored = c_.ssh_keys_dao.FindByID(request.id());
  if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding sshKey");
  RETURN_IF_ERROR(
      AccessAnswer(logger_, canReadSshKey(caller, *stored), caller, Refusal::kAccess, kSshKeyKind));
  user::v1::FindSshKeyResponse response;
  *response.mutable_ssh_key() = model::ToPB(*stored);
  return response;
}

absl::StatusOr<user::v1::FindSshKeysResponse> UserGrpcServer::FindSshKeys(
    grpc::CallContext& ctx, const user::v1::FindSshKeysRequest& request) {
  LogEntry(logger_, "FindSshKeys", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  dao::SshKeyFilter filter;
  dao::FromPB(request.has_filter() ? &request.filter() : nullptr, filter);
  // Only the caller's own keys pass the check below: read no others.
  if (!filter.created_by_user_id.has_value()) filter.created_by_user_id = caller;
  absl::StatusOr<std::vector<model::SshKey>> ssh_keys = c_.ssh_keys_dao.FindAllWhere(filter);
  if (!ssh_keys.ok())
    return InternalAnswer(logger_, "Failed finding all SSH keys", ssh_keys.status());
  user::v1::FindSshKeysResponse response;
  for (const model::SshKey& ssh_key : *ssh_keys) {
    // A filter naming another creator is passed to the store as it is; rows of that creator are
    // then dropped here, giving a shorter or empty list rather than a refusal.
    if (canReadSshKey(caller, ssh_key)) *response.add_ssh_keys() = model::ToPB(ssh_key);
  }
  return response;
}

absl::StatusOr<user::v1::DeleteSshKeyResponse> UserGrpcServer::DeleteSshKey(
    grpc::CallContext& ctx, const user::v1::DeleteSshKeyRequest& request) {
  LogEntry(logger_, "DeleteSshKey", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::SshKey> stored = c_.ssh_keys_dao.FindByID(request.id());
  if (!stored.ok()) {
    return LookupFailure(logger_, stored.status(), "Failed finding sshKey", "No such ssh Key");
  }
  // Must stay ahead of the deletion, which is handed the identifier and the caller and is tested
  // for ownership nowhere else in this method.
  RETURN_IF_ERROR(AccessAnswer(logger_, canWriteSshKey(caller, *stored), caller, Refusal::kDelete,
                               kSshKeyKind));
  if (absl::Status status = c_.ssh_keys_dao.DeleteSoftlyByID(request.id(), caller); !status.ok()) {
    return InternalAnswer(logger_, "Failed deleting ssh key", status);
  }
  return user::v1::DeleteSshKeyResponse();
}

}  // namespace vornal::usergrpcserver
