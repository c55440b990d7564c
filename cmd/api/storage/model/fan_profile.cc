/*
 * Copies a fan profile's name, scheme and thresholds, not its identity or audit data.
 */
#include "cmd/api/storage/model/fan_profile.h"

namespace vornal::model {

void FanProfile::Assign(const FanProfile& other) {
  name = other.name;
  scheme = other.scheme;
  thresholds = other.thresholds;
}

}  // namespace vornal::model
