#ifndef VORNAL_CMD_API_STRIPEUTIL_STRIPE_ERROR_H_
#define VORNAL_CMD_API_STRIPEUTIL_STRIPE_ERROR_H_

// A failure that Stripe itself reported (a non-2xx answer carrying its error object), kept
// apart from transport and decoding failures: callers answer with its `message` or test its
// HTTP status. As an absl::Status its text is the error object encoded as JSON.

#include <optional>
#include <string>

#include "absl/status/status.h"

namespace vornal::stripeutil {

struct StripeError {
  int http_status = 0;
  std::string type;
  std::string code;
  std::string message;
  std::string param;
  // The error object as Stripe sent it, encoded as JSON ({"code":...,"message":...}).
  std::string json;

  // Unknown with `json` as its text and this error as its payload.
  absl::Status ToStatus() const;
};

// The Stripe error that `status` carries, or none for every other status.
std::optional<StripeError> StripeErrorOf(const absl::Status& status);
bool IsStripeError(const absl::Status& status);

// The error of a non-2xx answer: Stripe's error object when `body` holds one ({"error": {...}}),
// otherwise an Unavailable error naming the status and saying the body was no Stripe error
// (the body itself never shows: it may echo what was sent).
absl::Status ErrorOfAnswer(int http_status, const std::string& body);

}  // namespace vornal::stripeutil

#endif  // VORNAL_CMD_API_STRIPEUTIL_STRIPE_ERROR_H_
