#include "internal/grpc/authorizing_interceptors.h"

#include <google/protobuf/message.h>

#include <utility>

#include "internal/grpc/context_stream.h"
#include "internal/sched/offload.h"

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
    // A long-lived call runs on a fiber: the credential's store look-up runs off the stream
    // pool, the fiber parked (in place on a plain thread).
    absl::StatusOr<CallContext> authorized =
        sched::Offload([&] { return authorize(stream.Context()); });
    if (!authorized.ok()) return authorized.status();
    ContextStream wrapped(stream, *std::move(authorized));
    return handler(server, wrapped);
  };
}

}  // namespace vornal::grpc
