// Linked accounts: a user's identities at outside identity providers. A linked account belongs
// to its creator, and may link only the caller's own account (a link to someone else's account
// would let its creator claim that account at a provider sign-in). Creating and deleting one
// change the linked user's list, so those answers side-load the user.

#include "cmd/api/storage/dao/linked_account_filter.h"
#include "cmd/api/storage/dao/linked_accounts_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/linked_account_pb.h"
#include "cmd/api/storage/model/user_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

// Creates, finds, lists, updates and deletes the links between users and outside identity
// providers. One rule, that the caller created the record, decides reading as well as writing.
// Create and update also demand that the link points to the caller, after validation has made sure
// that a user is named at all. Create and delete load the linked user once the store write is done
// and add it to the answer; when that load fails the operation still succeeds, without the user.
constexpr char kLinkedAccountKind[] = "a linked account";

// The find and list operations use this test too, so loosening it for writes would also open the
// records to more readers.
bool canWriteLinkedAccount(const std::string& user_id, const model::LinkedAccount& record) {
  return record.created_by_user_id == user_id;
}

// Compares the user named in the message, not one in the store. Callers validate first, so an
// empty user id is answered as a validation error and not as a refused permission.
absl::Status CheckLinksOwnAccount(const std::string& caller, const model::LinkedAccount& record) {
  if (record.user_id == caller) return absl::OkStatus();
  return absl::PermissionDeniedError("A linked account may only link the caller's own account");
}

}  // namespace

// Both checks run before returning, so a record lacking provider and user gets two errors in one
// answer. An empty list means valid. Whether the provider or the user exists is not looked up
// here.
ValidationResult UserGrpcServer::ValidateLinkedAccount(
    const model::LinkedAccount& linked_account) const {
  std::vector<jsonapi::ErrorObject> errors;
  if (linked_account.identity_provider.empty()) {
    errors.push_back(ValidationError("An identity provider name is required"));
  }
  if (linked_account.user_id.empty()) {
    errors.push_back(ValidationError("A reference to a user is required"));
  }
  return errors;
}

// Gives nothing when the user can't be loaded, when the access check fails and when the caller may
// not read the user; the callers then leave the field unset. log_not_found decides only about a
// missing user: other lookup failures are logged either way.
std::optional<user::v1::Account> UserGrpcServer::SideLoadLinkedUser(const std::string& caller,
                                                                    const std::string& user_id,
                                                                    std::string_view failure_text,
                                                                    bool log_not_found) const {
  absl::StatusOr<model::User> user = c_.users_dao.FindByID(user_id);
  if (!user.ok()) {
    if (log_not_found || !dao::IsErrNotFound(user.status())) {
      LogSideLoadFailure(logger_, failure_text, user.status());
    }
    return std::nullopt;
  }
  // A check that could not be carried out counts as a refusal, so a user record is handed out only
  // on a definite yes.
  const absl::StatusOr<bool> allowed = canReadUser(caller, *user);
  if (!allowed.ok() || !*allowed) return std::nullopt;
  return model::ToPB(*user);
}

absl::StatusOr<user::v1::CreateLinkedAccountResponse> UserGrpcServer::CreateLinkedAccount(
    grpc::CallContext& ctx, const user::v1::CreateLinkedAccountRequest& request) {
  LogEntry(logger_, "CreateLinkedAccount", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  model::LinkedAccount linked_account;
  model::FromPB(request.linked_account(), linked_account);
  // Dropped before the caller is written as creator and updater below; the other way round, the
  // new values would be lost.
  DropAuditFields(linked_account);
  RETURN_IF_ERROR(
      ValidationAnswer(logger_, "linked account", ValidateLinkedAccount(linked_account)));
  // Must pass before the store write: the creator is set to the caller in any case, so this line
  // is what ties the linked user to the caller as well.
  RETURN_IF_ERROR(CheckLinksOwnAccount(caller, linked_account));
  linked_account.created_by_user_id = caller;
  linked_account.updated_by_user_id = caller;
  if (absl::Status status = c_.linked_accounts_dao.Create(linked_account); !status.ok()) {
    return InternalAnswer(logger_, "Failed creating new linkedAccount", status);
  }
  user::v1::CreateLinkedAccountResponse response;
  *response.mutable_linked_account() = model::ToPB(linked_account);
  // Loaded after the write, so that the user in the answer reflects the new link. A missing user
  // is logged here, because the last argument is true.
  if (std::optional<user::v1::Account> changed = SideLoadLinkedUser(
          caller, linked_account.user_id, "Failed loading changed user for sideloading", true)) {
    *response.mutable_changed_account() = *std::move(changed);
  }
  return response;
}

absl::StatusOr<user::v1::FindLinkedAccountResponse> UserGrpcServer::FindLinkedAccount(
    grpc::CallContext& ctx, const user::v1::FindLinkedAccountRequest& request) {
  LogEntry(logger_, "FindLinkedAccount", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::LinkedAccount> stored = c_.linked_accounts_dao.FindByID(request.id());
  if (!stored.ok()) {
    return LookupFailure(logger_, stored.status(), "Failed finding linked account");
  }
  // Someone else's record is refused even for reading, and the test runs on the stored creator.
  RETURN_IF_ERROR(AccessAnswer(logger_, canWriteLinkedAccount(caller, *stored), caller,
                               Refusal::kAccess, kLinkedAccountKind));
  user::v1::FindLinkedAccountResponse response;
  *response.mutable_linked_account() = model::ToPB(*stored);
  return response;
}

absl::StatusOr<user::v1::FindLinkedAccountsResponse> UserGrpcServer::FindLinkedAccounts(
    grpc::CallContext& ctx, const user::v1::FindLinkedAccountsRequest& request) {
  LogEntry(logger_, "FindLinkedAccounts", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  dao::LinkedAccountFilter filter;
  dao::FromPB(request.has_filter() ? &request.filter() : nullptr, filter);
  // Only the caller's own records pass the check below: read no others.
  if (!filter.created_by_user_id.has_value()) filter.created_by_user_id = caller;
  // The projection is left empty because the loop below needs the creator of each record and the
  // answer needs the rest.
  absl::StatusOr<std::vector<model::LinkedAccount>> records =
      c_.linked_accounts_dao.FindAllWhere(filter, dao::Projection());
  if (!records.ok()) {
    return InternalAnswer(logger_, "Failed finding linked accounts", records.status());
  }
  user::v1::FindLinkedAccountsResponse response;
  // A filter may name another creator, and that choice is passed on to the store. The records it
  // finds then fail this test one by one, so the caller gets an empty list and not an error.
  for (const model::LinkedAccount& record : *records) {
    if (canWriteLinkedAccount(caller, record))
      *response.add_linked_accounts() = model::ToPB(record);
  }
  return response;
}

absl::StatusOr<user::v1::UpdateLinkedAccountResponse> UserGrpcServer::UpdateLinkedAccount(
    grpc::CallContext& ctx, const user::v1::UpdateLinkedAccountRequest& request) {
  LogEntry(logger_, "UpdateLinkedAccount", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  model::LinkedAccount update;
  model::FromPB(request.linked_account(), update);
  // The update is validated as a whole record: one that changes only the provider must still carry
  // the user id, or it fails here.
  RETURN_IF_ERROR(ValidationAnswer(logger_, "linked account", ValidateLinkedAccount(update)));
  // Together with the creator check below this covers both sides: the record must be the caller's
  // own, and the link it will hold must point to the caller.
  RETURN_IF_ERROR(CheckLinksOwnAccount(caller, update));
  // The id comes from the linked account in the message; the request has no id of its own that is
  // read here.
  absl::StatusOr<model::LinkedAccount> stored = c_.linked_accounts_dao.FindByID(update.id);
  if (!stored.ok()) {
    return LookupFailure(logger_, stored.status(), "Failed finding linked account");
  }
  RETURN_IF_ERROR(AccessAnswer(logger_, canWriteLinkedAccount(caller, *stored), caller,
                               Refusal::kAccess, kLinkedAccountKind));
  stored->Assign(update);
  // Set after Assign, so that the updater is the caller whatever Assign copied.
  stored->updated_by_user_id = caller;
  if (absl::Status status = c_.linked_accounts_dao.Update(*stored); !status.ok()) {
    return InternalAnswer(logger_, "Failed updating linked account", status);
  }
  user::v1::UpdateLinkedAccountResponse response;
  *response.mutable_linked_account() = model::ToPB(*stored);
  return response;
}

absl::StatusOr<user::v1::DeleteLinkedAccountResponse> UserGrpcServer::DeleteLinkedAccount(
    grpc::CallContext& ctx, const user::v1::DeleteLinkedAccountRequest& request) {
  LogEntry(logger_, "DeleteLinkedAccount", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::LinkedAccount> stored = c_.linked_accounts_dao.FindByID(request.id());
  if (!stored.ok()) {
    return LookupFailure(logger_, stored.status(), "Failed finding linked account",
                         "No such linked account");
  }
  // The stored record is loaded for two uses: this check, and the user id needed after the
  // deletion.
  RETURN_IF_ERROR(AccessAnswer(logger_, canWriteLinkedAccount(caller, *stored), caller,
                               Refusal::kDelete, kLinkedAccountKind));
  if (absl::Status status = c_.linked_accounts_dao.DeleteSoftlyByID(request.id(), caller);
      !status.ok()) {
    return InternalAnswer(logger_, "Failed deleting linked account", status);
  }
  user::v1::DeleteLinkedAccountResponse response;
  // The user id is taken from the copy loaded before the deletion. With false as the last
  // argument, a user who is gone leaves the field out without a log entry.
  if (std::optional<user::v1::Account> changed = SideLoadLinkedUser(
          caller, stored->user_id, "Failed loading changed user record for sideload", false)) {
    *response.mutable_changed_account() = *std::move(changed);
  }
  return response;
}

}  // namespace vornal::usergrpcserver
