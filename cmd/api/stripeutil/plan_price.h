#ifndef VORNAL_CMD_API_STRIPEUTIL_PLAN_PRICE_H_
#define VORNAL_CMD_API_STRIPEUTIL_PLAN_PRICE_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "absl/status/statusor.h"
#include "cmd/api/storage/model/plan.h"

namespace vornal::stripeutil {

// The plan's monthly cost in cents of `currency`, read from the "costs" list of its public
// metadata: a list of {"amount": {currency: whole amount}, "unit": text}. The first entry
// whose unit is "monthly" (any case) and whose amount names the currency (exact) counts;
// none qualifying is no amount and no error. "costs" that is not such a list (a fractional
// amount, an amount out of the 64-bit range, or one whose cents overflow it) is an error.
absl::StatusOr<std::optional<int64_t>> getPlanPriceInCents(const model::Plan& plan,
                                                           std::string_view currency);

}  // namespace vornal::stripeutil

#endif  // VORNAL_CMD_API_STRIPEUTIL_PLAN_PRICE_H_
