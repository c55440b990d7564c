#ifndef VORNAL_CMD_API_RESTENDPOINT_VALIDATION_ANSWER_H_
#define VORNAL_CMD_API_RESTENDPOINT_VALIDATION_ANSWER_H_

#include <string_view>

#include "cmd/api/usergrpcserver/handler_support.h"
#include "pkg/log/logger.h"

namespace vornal::http {
class ResponseWriter;
}  // namespace vornal::http

namespace vornal::restendpoint {

// The validation step of a resource write: true when `findings` holds no error object.
// Otherwise answers and returns false: a failed validation is logged as `failure_text` and
// answered with the internal-error document, or 503 with its message when the server had no
// room for it (ResourceExhausted: every Lua sandbox at work); findings are logged at debug level as
// `invalid_text` (no line when it is empty) and answered as their error document.
bool PassesValidation(const log::Logger& logger, http::ResponseWriter& writer,
                      const usergrpcserver::ValidationResult& findings,
                      std::string_view failure_text, std::string_view invalid_text);

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_VALIDATION_ANSWER_H_
