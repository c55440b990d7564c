// The API-key validation, access rule and four API-key operations. A key belongs to its
// creator alone; the store makes the key value and keeps only its digest, so the value is
// answered once, by the create.

#include "cmd/api/storage/dao/api_key_filter.h"
#include "cmd/api/storage/dao/api_keys_dao.h"
#include "cmd/api/storage/dao/projection.h"
#include "cmd/api/storage/model/api_key_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

// Handed to AccessAnswer by both the single read and the delete, so the two name the record alike.
constexpr char kApiKeyKind[] = "a API key";

// The rule is an exact string match against the creator on the record; no exception is made here
// for the administrator.
bool canWriteApiKey(const std::string& user_id, const model::ApiKey& api_key) {
  return api_key.created_by_user_id == user_id;
}

// Reading delegates to the write rule, so a change there moves the single read, the list and the
// delete together.
bool canReadApiKey(const std::string& user_id, const model::ApiKey& api_key) {
  return canWriteApiKey(user_id, api_key);
}

}  // namespace

// An empty error list means the key is accepted. CreateApiKey still runs its result through
// ValidationAnswer, so a rule added here takes effect without touching the caller.
ValidationResult UserGrpcServer::ValidateApiKey(const model::ApiKey&) const {
  return std::vector<jsonapi::ErrorObject>();
}

absl::StatusOr<user::v1::CreateApiKeyResponse> UserGrpcServer::CreateApiKey(
    grpc::CallContext& ctx, const user::v1::CreateApiKeyRequest& request) {
  LogEntry(logger_, "CreateApiKey", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  model::ApiKey api_key;
  model::FromPB(request.api_key(), api_key);
  DropAuditFields(api_key);
  // Set after the conversion from the request, so a creator named by the client cannot stand: the
  // access rule rests on this field.
  api_key.created_by_user_id = caller;
  RETURN_IF_ERROR(ValidationAnswer(logger_, "API key", ValidateApiKey(api_key)));
  if (absl::Status status = c_.api_keys_dao.Create(api_key); !status.ok()) {
    return InternalAnswer(logger_, "Failed creating new API key", status);
  }
  // Converted from the same object that was handed to Create, and only afterwards, so that what
  // the store filled in reaches the caller.
  user::v1::CreateApiKeyResponse response;
  *response.mutable_api_key() = model::ToPB(api_key);
  return response;
}

absl::StatusOr<user::v1::FindApiKeyResponse> UserGrpcServer::FindApiKey(
    grpc::CallContext& ctx, const user::v1::FindApiKeyRequest& request) {
  LogEntry(logger_, "FindApiKey", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  // The record is read before access is judged because the creator is known only from it.
  absl::StatusOr<model::ApiKey> stored = c_.api_keys_dao.FindByID(request.id());
  if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding API key");
  RETURN_IF_ERROR(
      AccessAnswer(logger_, canReadApiKey(caller, *stored), caller, Refusal::kAccess, kApiKeyKind));
  user::v1::FindApiKeyResponse response;
  *response.mutable_api_key() = model::ToPB(*stored);
  return response;
}

absl::StatusOr<user::v1::FindApiKeysResponse> UserGrpcServer::FindApiKeys(
    grpc::CallContext& ctx, const user::v1::FindApiKeysRequest& request) {
  LogEntry(logger_, "FindApiKeys", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  dao::ApiKeyFilter filter;
  dao::FromPB(request.has_filter() ? &request.filter() : nullptr, filter);
  // Only the caller's own keys pass the check below: read no others.
  if (!filter.created_by_user_id.has_value()) filter.created_by_user_id = caller;
  absl::StatusOr<std::vector<model::ApiKey>> api_keys = c_.api_keys_dao.FindAllWhere(filter, {});
  if (!api_keys.ok()) return InternalAnswer(logger_, "Failed finding API keys", api_keys.status());
  user::v1::FindApiKeysResponse response;
  for (const model::ApiKey& api_key : *api_keys) {
    // A filter naming another creator is not refused: the query runs, each foreign key is dropped
    // here, and the caller gets a successful, possibly empty list.
    if (canReadApiKey(caller, api_key)) *response.add_api_keys() = model::ToPB(api_key);
  }
  return response;
}

absl::StatusOr<user::v1::DeleteApiKeyResponse> UserGrpcServer::DeleteApiKey(
    grpc::CallContext& ctx, const user::v1::DeleteApiKeyRequest& request) {
  LogEntry(logger_, "DeleteApiKey", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::ApiKey> stored = c_.api_keys_dao.FindByID(request.id());
  if (!stored.ok()) {
    return LookupFailure(logger_, stored.status(), "Failed finding API key", "No such API key");
  }
  // Must stay ahead of the delete, which is given the caller's identifier but whose answer is
  // treated only as success or internal failure, never as a refusal.
  RETURN_IF_ERROR(AccessAnswer(logger_, canWriteApiKey(caller, *stored), caller, Refusal::kDelete,
                               kApiKeyKind));
  if (absl::Status status = c_.api_keys_dao.DeleteSoftlyByID(request.id(), caller); !status.ok()) {
    return InternalAnswer(logger_, "Failed deleting API key", status);
  }
  return user::v1::DeleteApiKeyResponse();
}

}  // namespace vornal::usergrpcserver
