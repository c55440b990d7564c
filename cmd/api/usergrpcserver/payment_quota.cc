/*
 * Counts each user's calls to the payment provider in Redis and refuses those past a per-minute
 * bound, deciding from the count that comes back with the increment.
 */
#include "cmd/api/usergrpcserver/payment_quota.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/pipeline.h"

namespace vornal::usergrpcserver {

absl::Status TakePaymentCall(redis::Client& redis, const log::Logger& logger,
                             std::string_view user_id, std::int64_t per_minute) {
  if (per_minute <= 0) return absl::OkStatus();
  // SET goes first because an INCR on a missing key would create it without an expiry, and the
  // count would never start over.
  const std::string key =
      absl::StrCat("m:outside:payment:u:", absl::string_view(user_id.data(), user_id.size()));
  // The window starts with its first use and is not extended by later ones.
  absl::StatusOr<std::vector<redis::Reply>> counted =
      redis.NewPipeline()
          .Command({"SET", key, "0", "EX", "60", "NX"})
          .Command({"INCR", key})
          .Exec();
  if (!counted.ok() || counted->size() != 2) {
    logger.Error("Failed counting a use of an outside service; going on",
                 {{"error", counted.ok() ? absl::InternalError("short reply") : counted.status()}});
    return absl::OkStatus();
  }
  // The count includes this call: with a bound of 3, the third call reads 3 and passes, the fourth
  // reads 4 and is refused.
  if ((*counted)[1].integer() <= per_minute) return absl::OkStatus();
  logger.Warn("Refused a payment-provider call past the rate of its user", {{"user", user_id}});
  return absl::ResourceExhaustedError(kPaymentCallsRefused);
}

}  // namespace vornal::usergrpcserver
