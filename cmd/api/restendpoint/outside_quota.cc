#include "cmd/api/restendpoint/outside_quota.h"

#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/storage/redis/client.h"
#include "internal/budget/peer_address.h"
#include "pkg/util/sha256.h"

namespace vornal::restendpoint {

OutsideQuota::OutsideQuota(redis::Client& redis, OutsideLimits limits, std::string key_prefix)
    : redis_(redis), limits_(limits), key_prefix_(std::move(key_prefix)) {}

bool OutsideQuota::Take(const log::Logger& logger, const std::string& key, int64_t limit,
                        int64_t window_secs) const {
  if (limit <= 0) return true;
  const std::string window = absl::StrCat(window_secs);
  // The window starts with its first use and is not extended by later ones.
  absl::StatusOr<std::vector<redis::Reply>> counted =
      redis_.NewPipeline()
          .Command({"SET", key, "0", "EX", window, "NX"})
          .Command({"INCR", key})
          .Exec();
  if (!counted.ok() || counted->size() != 2) {
    logger.Error("Failed counting a use of an outside service; going on",
                 {{"error", counted.ok() ? absl::InternalError("short reply") : counted.status()}});
    return true;
  }
  return (*counted)[1].integer() <= limit;
}

std::optional<std::string> OutsideQuota::TakeSignup(const log::Logger& logger,
                                                    std::string_view remote_address,
                                                    std::string_view email) const {
  const std::string address = budget::PeerShareKey(remote_address);
  if (!Take(logger, absl::StrCat(key_prefix_, "m:outside:signup:a:", address),
            limits_.signups_per_address_per_hour, 3600)) {
    logger.Warn("Refused a sign-up past the rate of its address", {{"peer", address}});
    return "Too many sign-ups from this address; try again later";
  }
  const absl::StatusOr<std::string> recipient =
      util::Sha256Hex(absl::AsciiStrToLower(absl::string_view(email.data(), email.size())));
  if (recipient.ok() && !Take(logger, absl::StrCat(key_prefix_, "m:outside:signup:r:", *recipient),
                              limits_.signups_per_recipient_per_hour, 3600)) {
    logger.Warn("Refused a sign-up past the rate of its e-mail address", {{"peer", address}});
    return "Too many sign-ups for this e-mail address; try again later";
  }
  return std::nullopt;
}

std::optional<std::string> OutsideQuota::TakeGrant(const log::Logger& logger,
                                                   std::string_view remote_address) const {
  const std::string address = budget::PeerShareKey(remote_address);
  if (!Take(logger, absl::StrCat(key_prefix_, "m:outside:grant:a:", address),
            limits_.grants_per_address_per_minute, 60)) {
    logger.Warn("Refused a code grant past the rate of its address", {{"peer", address}});
    return "Too many sign-ins from this address; try again later";
  }
  return std::nullopt;
}

}  // namespace vornal::restendpoint
