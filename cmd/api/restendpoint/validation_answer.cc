/*
 * Turns a validation outcome into either leave to go on or a finished HTTP answer. After false the
 * response has already been sent, so the caller must return without writing to it, as createUser
 * does.
 */
#include "cmd/api/restendpoint/validation_answer.h"

#include <string>

#include "cmd/api/restendpoint/errors.h"
#include "pkg/jsonapi/errors_to_grpc_error.h"

namespace vornal::restendpoint {

bool PassesValidation(const log::Logger& logger, http::ResponseWriter& writer,
                      const usergrpcserver::ValidationResult& findings,
                      std::string_view failure_text, std::string_view invalid_text) {
  if (!findings.ok()) {
    logger.Error(std::string(failure_text), {{"error", findings.status()}});
    // A check the server had no room for is its load, answered as every overload is.
    if (absl::IsResourceExhausted(findings.status())) {
      SendServiceUnavailableError(logger, writer, std::string(findings.status().message()));
    } else {
      SendInternalServerError(logger, writer);
    }
    return false;
  }
  // The status is ok from here on, so the list can be read; an empty one is the only outcome that
  // writes no answer.
  if (findings->empty()) return true;
  if (!invalid_text.empty()) {
    // Folding the findings into one status serves only to get a single text for the log; the
    // answer below is built from the full list.
    logger.Debug(
        std::string(invalid_text),
        {{"validationErrs", std::string(jsonapi::ErrorsToGrpcError(*findings).message())}});
  }
  SendErrors(logger, writer, *findings);
  return false;
}

}  // namespace vornal::restendpoint
