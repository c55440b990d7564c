/*
 * Small helpers that the handlers share for the caller's id, for store errors and for request
 * logging.
 */
#include "cmd/api/agentgrpcserver/handler_support.h"

#include <google/protobuf/message.h>

#include "internal/grpc/call_context.h"
#include "internal/middleware/grpc_authorization_middleware.h"

namespace vornal::agentgrpcserver {

std::string CurrentUserID(const grpc::CallContext& ctx) {
  // The pointer is null when the call carries no such value, which becomes an empty id.
  const std::string* user_id = ctx.ValueAs<std::string>(middleware::kCurrentUserIDKey);
  return user_id == nullptr ? std::string() : *user_id;
}

absl::Status AsUnknown(const absl::Status& status) {
  // Without this an OK status would come out as an error.
  if (status.ok()) return status;
  return absl::UnknownError(status.message());
}

std::string RequestText(const google::protobuf::Message& request) {
  return request.ShortDebugString();
}

}  // namespace vornal::agentgrpcserver
