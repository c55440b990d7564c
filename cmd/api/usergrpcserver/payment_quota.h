#ifndef VORNAL_CMD_API_USERGRPCSERVER_PAYMENT_QUOTA_H_
#define VORNAL_CMD_API_USERGRPCSERVER_PAYMENT_QUOTA_H_

#include <cstdint>
#include <string_view>

#include "absl/status/status.h"
#include "pkg/log/logger.h"

namespace vornal::redis {
class Client;
}  // namespace vornal::redis

namespace vornal::usergrpcserver {

// The answer to a call past its user's share of the payment provider.
inline constexpr char kPaymentCallsRefused[] =
    "Too many payment-provider calls for this user; try again later";

// Counts one call of `user_id` that reaches the payment provider, whose rate limit is the
// server's account's, shared by every user. Counted in Redis for all processes (key
// "m:outside:payment:u:<user id>", in a window of a minute that starts with its first use):
// past `per_minute` the call is refused with ResourceExhausted (kPaymentCallsRefused) before
// the provider is called; 0: no bound. A Redis failure costs only the counting: it is logged
// and the call goes on.
absl::Status TakePaymentCall(redis::Client& redis, const log::Logger& logger,
                             std::string_view user_id, std::int64_t per_minute);

}  // namespace vornal::usergrpcserver

#endif  // VORNAL_CMD_API_USERGRPCSERVER_PAYMENT_QUOTA_H_
