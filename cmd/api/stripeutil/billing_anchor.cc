#include "cmd/api/stripeutil/billing_anchor.h"

#include "absl/time/civil_time.h"

namespace vornal::stripeutil {

int64_t BillingCycleAnchor(absl::Time now, absl::TimeZone zone) {
  const absl::CivilMonth next = absl::ToCivilMonth(now, zone) + 1;
  return absl::ToUnixSeconds(absl::FromCivil(absl::CivilSecond(next), zone));
}

}  // namespace vornal::stripeutil
