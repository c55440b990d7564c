#ifndef VORNAL_CMD_API_RESTENDPOINT_OUTSIDE_QUOTA_H_
#define VORNAL_CMD_API_RESTENDPOINT_OUTSIDE_QUOTA_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/log/logger.h"

namespace vornal::redis {
class Client;
}  // namespace vornal::redis

namespace vornal::restendpoint {

// How often anonymous callers may make the server use an outside service on their behalf.
struct OutsideLimits {
  // Sign-ups (each sends its mails) from one remote address (IPv6 by /64) in an hour.
  int64_t signups_per_address_per_hour = 10;
  // Sign-ups naming one e-mail address (its confirmation mails) in an hour.
  int64_t signups_per_recipient_per_hour = 3;
  // OAuth code grants (each calls the provider) from one remote address in a minute.
  int64_t grants_per_address_per_minute = 30;
};

// The outside services' quotas of the anonymous routes: the mail relay's and the OAuth
// providers'. Uses are counted in Redis in fixed windows (keys "m:outside:<kind>:<share>", the
// window starting with its first use), so that every process sees them; a use past its limit
// is refused before the outside service is called. A Redis failure costs only the counting: it
// is logged and the use goes on.
//
// Owned by the composition root; the endpoint holds a pointer. Thread-safety: any number of
// calls at once; no state of its own but the constants.
class OutsideQuota {
 public:
  // REQUIRES: `redis` outlives the quota. `key_prefix` goes before "m:outside:".
  OutsideQuota(redis::Client& redis, OutsideLimits limits, std::string key_prefix = "");

  // Counts a sign-up from `remote_address` naming `email`; the refusal's text when it is past
  // a limit, nullopt when it may go on.
  std::optional<std::string> TakeSignup(const log::Logger& logger, std::string_view remote_address,
                                        std::string_view email) const;
  // Counts a code grant from `remote_address`; the refusal's text past the limit.
  std::optional<std::string> TakeGrant(const log::Logger& logger,
                                       std::string_view remote_address) const;

 private:
  // Counts one use under `key` in a window of `window_secs`; false past `limit`.
  bool Take(const log::Logger& logger, const std::string& key, int64_t limit,
            int64_t window_secs) const;

  redis::Client& redis_;
  const OutsideLimits limits_;
  const std::string key_prefix_;
};

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_OUTSIDE_QUOTA_H_
