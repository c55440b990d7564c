#include "internal/middleware/grpc_authorization_middleware.h"

#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "cmd/api/storage/dao/api_keys_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "internal/grpc/authorizing_interceptors.h"
#include "internal/net/handler_admission.h"
#include "pkg/log/log.h"

namespace vornal::middleware {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr char kNoMetadata[] = "Failed reading metadata from incoming grpc context";
constexpr char kUnsupportedType[] = "Unsupport authorization type (hint: use Bearer)";

}  // namespace

GrpcAuthorizationMiddleware::GrpcAuthorizationMiddleware(dao::ApiKeysDAO& apiKeysDAO,
                                                         NewConnectionID new_connection_id)
    : api_keys_(apiKeysDAO), new_connection_id_(std::move(new_connection_id)) {}

absl::StatusOr<grpc::CallContext> GrpcAuthorizationMiddleware::Authorize(
    const grpc::CallContext& ctx) const {
  // Only the transport gives a context a method, and with it the caller's metadata; a context
  // made in process has none to read.
  if (ctx.method().empty()) {
    log::Error(std::string("rpc error: code = InvalidArgument desc = ") + kNoMetadata);
    return absl::InvalidArgumentError(kNoMetadata);
  }
  const std::vector<std::string_view> values = ctx.metadata().Get("authorization");
  if (values.empty()) {
    log::Warn("No authorization metadata in incoming grpc request");
    return absl::UnauthenticatedError("Unauthorized");
  }
  const std::string_view value = values.front();
  if (!value.starts_with(kBearerPrefix)) {
    log::Warn(kUnsupportedType);
    return absl::InvalidArgumentError(kUnsupportedType);
  }
  const std::string key(value.substr(kBearerPrefix.size()));

  absl::StatusOr<model::ApiKey> api_key = api_keys_.FindByKey(key);
  if (!api_key.ok()) {
    if (dao::IsErrNotFound(api_key.status())) {
      log::Warn("Invalid bearer token");
      return absl::UnauthenticatedError("Invalid bearer token");
    }
    log::Error("Failed finding API Key", {{"error", api_key.status()}});
    return absl::InternalError("An internal error has occurred");
  }
  log::Trace("User authorized via API Key", {{"user", api_key->created_by_user_id}});
  // From now on its calls share the key's turns, not their address's.
  if (ctx.transport() == nullptr || !ctx.transport()->NoteVerifiedCredential(value)) {
    net::NoteVerifiedCredential(value);
  }
  // From here on, what the call holds counts against the key's account.
  if (ctx.transport() != nullptr) ctx.transport()->SetCaller(api_key->created_by_user_id);
  return ctx.WithValue(kCurrentUserIDKey, api_key->created_by_user_id)
      .WithValue(kCurrentConnectionIDKey, new_connection_id_());
}

grpc::UnaryServerInterceptor GrpcAuthorizationMiddleware::UnaryInterceptor() const {
  return grpc::AuthorizingUnaryInterceptor(
      [this](const grpc::CallContext& ctx) { return Authorize(ctx); });
}

grpc::StreamServerInterceptor GrpcAuthorizationMiddleware::StreamInterceptor() const {
  return grpc::AuthorizingStreamInterceptor(
      [this](const grpc::CallContext& ctx) { return Authorize(ctx); });
}

std::unique_ptr<GrpcAuthorizationMiddleware> NewGrpcAuthorizationMiddleware(
    dao::ApiKeysDAO& apiKeysDAO) {
  return std::make_unique<GrpcAuthorizationMiddleware>(apiKeysDAO, &mongo::NewRecordID);
}

}  // namespace vornal::middleware
