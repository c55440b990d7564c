#ifndef VORNAL_INTERNAL_MIDDLEWARE_GRPC_AUTHORIZATION_MIDDLEWARE_H_
#define VORNAL_INTERNAL_MIDDLEWARE_GRPC_AUTHORIZATION_MIDDLEWARE_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "internal/grpc/call_context.h"
#include "internal/grpc/service_desc.h"

namespace vornal::dao {
class ApiKeysDAO;
}  // namespace vornal::dao

namespace vornal::middleware {

// Keys of the values an authorized call's context carries, both std::string.
// The identifier of the user who created the presented API key: the caller.
inline constexpr char kCurrentUserIDKey[] = "currentUserID";
// A record identifier made for the call (a stream keeps its one for its whole life).
inline constexpr char kCurrentConnectionIDKey[] = "currentConnectionID";

// The API-key check in front of every gRPC call of every service: the call must carry the
// metadata "authorization" with "Bearer " and the key of a live API key as its first value.
// The handler then runs with a context that also carries the key creator's identifier and a
// fresh connection identifier; otherwise the call is refused with the check's status.
//
// Neither a status message nor a log line ever repeats the authorization value.
//
// Thread-safety: Authorize() runs concurrently for all calls; the middleware keeps nothing
// between calls. The API-key store must outlive the middleware and the interceptors it makes.
class GrpcAuthorizationMiddleware {
 public:
  // Makes the connection identifier of each authorized call.
  using NewConnectionID = std::function<std::string()>;

  GrpcAuthorizationMiddleware(dao::ApiKeysDAO& apiKeysDAO, NewConnectionID new_connection_id);

  GrpcAuthorizationMiddleware(const GrpcAuthorizationMiddleware&) = delete;
  GrpcAuthorizationMiddleware& operator=(const GrpcAuthorizationMiddleware&) = delete;

  // The context for the handler of the call of `ctx`, or the status that refuses the call:
  //   not a gRPC call (no incoming metadata)    InvalidArgument
  //   no "authorization" value                  Unauthenticated "Unauthorized"
  //   first value not "Bearer " and a key       InvalidArgument (hint: use Bearer)
  //   no live API key with that key             Unauthenticated "Invalid bearer token"
  //   the store fails                           Internal "An internal error has occurred"
  absl::StatusOr<grpc::CallContext> Authorize(const grpc::CallContext& ctx) const;

  // Interceptors running Authorize() before every unary call and at the opening of every
  // stream; the handler then runs with the key's creator as its caller (sched::CurrentCaller),
  // so that its work draws on that user's shares. They refer to this middleware, which must
  // outlive them.
  grpc::UnaryServerInterceptor UnaryInterceptor() const;
  grpc::StreamServerInterceptor StreamInterceptor() const;

 private:
  dao::ApiKeysDAO& api_keys_;
  const NewConnectionID new_connection_id_;
};

// The middleware over `apiKeysDAO`, with record identifiers as connection identifiers.
std::unique_ptr<GrpcAuthorizationMiddleware> NewGrpcAuthorizationMiddleware(
    dao::ApiKeysDAO& apiKeysDAO);

}  // namespace vornal::middleware

#endif  // VORNAL_INTERNAL_MIDDLEWARE_GRPC_AUTHORIZATION_MIDDLEWARE_H_
