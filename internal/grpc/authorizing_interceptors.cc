#include "internal/grpc/authorizing_interceptors.h"

#include <google/protobuf/message.h>

#include <utility>

#include "internal/grpc/context_stream.h"

namespace vornal::grpc {

UnaryServerInterceptor AuthorizingUnaryInterceptor(AuthorizeFunc authorize) {
  return [authorize = std::move(authorize)](
             CallContext& ctx, const google::protobuf::Message& request,
             const UnaryServerInfo& /*info*/, const UnaryHandler& handler) -> UnaryResult {
    absl::StatusOr<CallContext> authorized = authorize(ctx);
    if (!authorized.ok()) return authorized.status();
    return handler(*authorized, request);
  };
}

StreamServerInterceptor AuthorizingStreamInterceptor(AuthorizeFunc authorize) {
  return [authorize = std::move(authorize)](void* server, ServerStream& stream,
                                            const StreamServerInfo& /*info*/,
                                            const StreamHandler& handler) -> absl::Status {
    absl::StatusOr<CallContext> authorized = authorize(stream.Context());
    if (!authorized.ok()) return authorized.status();
    ContextStream wrapped(stream, *std::move(authorized));
    return handler(server, wrapped);
  };
}

}  // namespace vornal::grpc
