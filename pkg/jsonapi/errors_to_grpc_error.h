#ifndef VORNAL_PKG_JSONAPI_ERRORS_TO_GRPC_ERROR_H_
#define VORNAL_PKG_JSONAPI_ERRORS_TO_GRPC_ERROR_H_

#include <vector>

#include "absl/status/status.h"
#include "pkg/jsonapi/error_object.h"

namespace vornal::jsonapi {

// The numeric status code answered for an HTTP status outside the table: it is no
// canonical gRPC code (raw_code() carries it) and the HTTP mappings turn it back into 500.
inline constexpr int kUnmappedStatusCode = 500;

// The one status a failed validation answers: the code follows the first object's HTTP
// status (200 → OK, 302 → AlreadyExists, 400 → InvalidArgument, 401 → Unauthenticated,
// 403 → PermissionDenied, 404 → NotFound, 408 → DeadlineExceeded, 412 →
// FailedPrecondition, 501 → Unimplemented, 503 → Unavailable, anything else → the numeric
// code 500; an unreadable status is logged and counts as 500), the message joins every
// detail with "; ". An empty list, or a first status of 200, gives OK.
absl::Status ErrorsToGrpcError(const std::vector<ErrorObject>& errors);

}  // namespace vornal::jsonapi

#endif  // VORNAL_PKG_JSONAPI_ERRORS_TO_GRPC_ERROR_H_
