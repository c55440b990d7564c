#ifndef VORNAL_CMD_API_RESTENDPOINT_ERRORS_H_
#define VORNAL_CMD_API_RESTENDPOINT_ERRORS_H_

// The error answers of the REST endpoint (and of the Redfish facade), shared by every handler.

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "pkg/jsonapi/error_object.h"
#include "pkg/log/logger.h"

namespace vornal::http {
class ResponseWriter;
}  // namespace vornal::http

namespace vornal::restendpoint {

// The HTTP status answered for a gRPC status code (raw number); unknown numbers give 500.
int HttpStatusForGrpcCode(int code);

// The canonical name of a gRPC code ("InvalidArgument"), "Code(<n>)" outside 0 to 16.
std::string GrpcCodeName(int code);

// A failure answered by the user service: its mapped status, plain text
// "rpc error: code = <name> desc = <message>" without a trailing newline. A 302 carries no
// Location.
void RespondWithError(http::ResponseWriter& writer, const absl::Status& status);

// A failure of the handler's own (a conversion, a decoder): 500 with its message alone.
void RespondWithOwnError(http::ResponseWriter& writer, const absl::Status& status);

// An error document {"errors":[...]} with the objects in order; the status is the first
// object's status when it is a decimal number from 100 to 999, else 500 (also for an empty
// list). A failed encode or write is logged on `logger` as "Error encoding response".
void SendErrors(const log::Logger& logger, http::ResponseWriter& writer,
                const std::vector<jsonapi::ErrorObject>& errors);

// The four fixed documents.
void SendBadRequestError(const log::Logger& logger, http::ResponseWriter& writer,
                         std::string_view detail);
void SendInternalServerError(const log::Logger& logger, http::ResponseWriter& writer);
void SendNotFoundError(const log::Logger& logger, http::ResponseWriter& writer);
void SendServiceUnavailableError(const log::Logger& logger, http::ResponseWriter& writer,
                                 std::string_view detail);

// The refusal of a request past a cap of the caller's: 429 with an error document.
void SendTooManyRequestsError(const log::Logger& logger, http::ResponseWriter& writer,
                              std::string_view detail);

// The refusal of a request whose body is larger than `limit` bytes: 413 with an error document.
void SendRequestTooLargeError(const log::Logger& logger, http::ResponseWriter& writer,
                              size_t limit);

// The answer to a request whose body stopped coming: 408 with an error document, the one the
// server gives a request whose handler had not started.
void SendRequestTimeoutError(const log::Logger& logger, http::ResponseWriter& writer);

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_ERRORS_H_
