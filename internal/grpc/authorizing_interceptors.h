#ifndef VORNAL_INTERNAL_GRPC_AUTHORIZING_INTERCEPTORS_H_
#define VORNAL_INTERNAL_GRPC_AUTHORIZING_INTERCEPTORS_H_

#include <functional>

#include "absl/status/statusor.h"
#include "internal/grpc/call_context.h"
#include "internal/grpc/service_desc.h"

namespace vornal::grpc {

// Checks a call before its handler runs: returns the context the handler is to receive
// (usually the call's own with the caller's identity added), or the status that refuses
// the call.
using AuthorizeFunc = std::function<absl::StatusOr<CallContext>(const CallContext& ctx)>;

// A unary interceptor that runs `authorize` and then the handler with the returned context.
UnaryServerInterceptor AuthorizingUnaryInterceptor(AuthorizeFunc authorize);

// A stream interceptor that runs `authorize` when the stream opens, before anything is
// received, and then the handler over the stream with the returned context (kept for the
// stream's whole life).
StreamServerInterceptor AuthorizingStreamInterceptor(AuthorizeFunc authorize);

}  // namespace vornal::grpc

#endif  // VORNAL_INTERNAL_GRPC_AUTHORIZING_INTERCEPTORS_H_
