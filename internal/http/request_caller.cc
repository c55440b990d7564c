/*
 * Turns a request into the key its use is counted under, handing its Authorization value and
 * credential memo to the budget functions. CallerOf's lookup and NoteVerifiedCredential pass the
 * same memo, so what the first learnt serves the second.
 */
#include "internal/http/request_caller.h"

#include <optional>

#include "internal/budget/caller_identity.h"
#include "internal/http/request.h"

namespace vornal::http {

uint64_t AddressOf(const Request& request) { return budget::AddressOf(request.RemoteAddress()); }

uint64_t CallerOf(const Request& request) {
  const std::optional<uint64_t> verified =
      budget::VerifiedCallerOf(request.Header("authorization"), request.credential_memo());
  // The remote address is parsed only on this fallback.
  return verified.has_value() ? *verified : AddressOf(request);
}

uint64_t CallerOf(const Request& request, uint64_t address) {
  return budget::VerifiedCallerOf(request.Header("authorization"), request.credential_memo())
      .value_or(address);
}

void NoteVerifiedCredential(const Request& request, std::string_view account_id) {
  budget::NoteVerifiedCredential(request.Header("authorization"), request.credential_memo(),
                                 account_id);
}

}  // namespace vornal::http
