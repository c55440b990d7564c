/*
 * Puts an API-key check in front of gRPC handlers and passes the caller's identity on to them.
 * Both interceptors hand Authorize to the generic authorizing ones; it looks the key up in the
 * store, notes the credential and the caller for accounting, and returns a context extended with
 * user and connection identifiers. The wrapped handler reads the user back from that context and
 * opens a caller scope around the real handler.
 */
#include "internal/middleware/grpc_authorization_middleware.h"

#include <google/protobuf/message.h>

#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "cmd/api/storage/dao/api_keys_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "internal/budget/caller_identity.h"
#include "internal/budget/handler_admission.h"
#include "internal/grpc/authorizing_interceptors.h"
#include "internal/sched/caller.h"
#include "pkg/log/log.h"

namespace vornal::middleware {
namespace {

// The trailing space is part of the prefix, so "Bearer abc" leaves "abc" as the key. The match is
// case-sensitive: "bearer abc" is refused.
constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr char kNoMetadata[] = "Failed reading metadata from incoming grpc context";
constexpr char kUnsupportedType[] = "Unsupport authorization type (hint: use Bearer)";

// The caller that Authorize() recorded in an authorized context; empty when none.
std::string_view AuthorizedCaller(const grpc::CallContext& ctx) {
  const std::string* user = ctx.ValueAs<std::string>(kCurrentUserIDKey);
  return user == nullptr ? std::string_view() : std::string_view(*user);
}

}  // namespace

GrpcAuthorizationMiddleware::GrpcAuthorizationMiddleware(dao::ApiKeysDAO& apiKeysDAO,
                                                         NewConnectionID new_connection_id)
    : api_keys_(apiKeysDAO), new_connection_id_(std::move(new_connection_id)) {}

// The checks run from cheapest to dearest, so a call without a usable authorization value never
// reaches the store. Accounting and the connection identifier come only after the key is found, so
// a refused call is charged to no user.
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
  // Only the first value counts; a valid key in a later one does not help the call.
  const std::string_view value = values.front();
  if (!value.starts_with(kBearerPrefix)) {
    log::Warn(kUnsupportedType);
    return absl::InvalidArgumentError(kUnsupportedType);
  }
  const std::string key(value.substr(kBearerPrefix.size()));

  absl::StatusOr<model::ApiKey> api_key = api_keys_.FindByKey(key);
  if (!api_key.ok()) {
    // An unknown key and a failing store are kept apart, so an outage does not tell clients that
    // their key is bad. The store's own error goes to the log, and the client gets a fixed text.
    if (dao::IsErrNotFound(api_key.status())) {
      log::Warn("Invalid bearer token");
      return absl::UnauthenticatedError("Invalid bearer token");
    }
    log::Error("Failed finding API Key", {{"error", api_key.status()}});
    return absl::InternalError("An internal error has occurred");
  }
  log::Trace("User authorized via API Key", {{"user", api_key->created_by_user_id}});
  // From now on its calls share the key's turns, not their address's.
  if (ctx.transport() == nullptr || !ctx.transport()->NoteVerifiedCredential(value, api_key->created_by_user_id)) {
    budget::NoteVerifiedCredential(value, api_key->created_by_user_id);
  }
  // From here on, what the call holds counts against the key's account.
  if (ctx.transport() != nullptr) ctx.transport()->SetCaller(api_key->created_by_user_id);
  // `ctx` is const and stays as it was; the identifiers travel only in the returned context. The
  // generator runs once per authorized call, possibly on several threads at once, so it must bear
  // concurrent use.
  return ctx.WithValue(kCurrentUserIDKey, api_key->created_by_user_id)
      .WithValue(kCurrentConnectionIDKey, new_connection_id_());
}

// The returned function owns the authorizing interceptor but holds this middleware only by
// pointer.
grpc::UnaryServerInterceptor GrpcAuthorizationMiddleware::UnaryInterceptor() const {
  return [authorizing = grpc::AuthorizingUnaryInterceptor([this](const grpc::CallContext& ctx) {
            return Authorize(ctx);
          })](grpc::CallContext& ctx, const google::protobuf::Message& request,
              const grpc::UnaryServerInfo& info,
              const grpc::UnaryHandler& handler) -> grpc::UnaryResult {
    return authorizing(
        ctx, request, info,
        [&handler](grpc::CallContext& authorized, const google::protobuf::Message& message) {
          // The scope opens inside the wrapped handler because the user is known only after
          // Authorize; the key lookup therefore runs outside it. It ends when the handler returns,
          // so the thread does not carry this caller into its next work.
          const sched::CallerScope caller(AuthorizedCaller(authorized));
          return handler(authorized, message);
        });
  };
}

grpc::StreamServerInterceptor GrpcAuthorizationMiddleware::StreamInterceptor() const {
  return [authorizing = grpc::AuthorizingStreamInterceptor([this](const grpc::CallContext& ctx) {
            return Authorize(ctx);
          })](void* server, grpc::ServerStream& stream, const grpc::StreamServerInfo& info,
              const grpc::StreamHandler& handler) -> absl::Status {
    return authorizing(server, stream, info,
                       [&handler](void* target, grpc::ServerStream& authorized) {
                         // The user is read from the stream's own context, so the handler must be
                         // given this wrapped stream, not the outer one. The scope lasts until the
                         // stream's handler returns.
                         const sched::CallerScope caller(AuthorizedCaller(authorized.Context()));
                         return handler(target, authorized);
                       });
  };
}

std::unique_ptr<GrpcAuthorizationMiddleware> NewGrpcAuthorizationMiddleware(
    dao::ApiKeysDAO& apiKeysDAO) {
  // The generator is a constructor argument, so other identifiers can be supplied by constructing
  // the class directly.
  return std::make_unique<GrpcAuthorizationMiddleware>(apiKeysDAO, &mongo::NewRecordID);
}

}  // namespace vornal::middleware
