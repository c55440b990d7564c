#ifndef VORNAL_CMD_API_STRIPEUTIL_BILLING_ANCHOR_H_
#define VORNAL_CMD_API_STRIPEUTIL_BILLING_ANCHOR_H_

#include <cstdint>

#include "absl/time/time.h"

namespace vornal::stripeutil {

// 00:00:00 on the first day of the month after `now`'s month in `zone`, in whole Unix seconds:
// subscriptions are billed from the first of the next month.
int64_t BillingCycleAnchor(absl::Time now, absl::TimeZone zone);

}  // namespace vornal::stripeutil

#endif  // VORNAL_CMD_API_STRIPEUTIL_BILLING_ANCHOR_H_
