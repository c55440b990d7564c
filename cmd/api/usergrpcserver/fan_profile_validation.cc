// ValidateFanProfile and the table of accepted schemes.

#include <algorithm>
#include <cmath>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "cmd/api/storage/model/fan_profile.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"

namespace vornal::usergrpcserver {

const std::vector<std::string>& FanProfileSchemes() {
  static const auto* const table =
      new std::vector<std::string>{"OFF", "ON", "INTERPOLATE", "THRESHOLDS"};
  return *table;
}

ValidationResult UserGrpcServer::ValidateFanProfile(const model::FanProfile& fan_profile) const {
  return FanProfileFindings(fan_profile, {});
}

ValidationResult UserGrpcServer::FanProfileFindings(
    const model::FanProfile& fan_profile, const std::vector<bool>& speeds_too_high) const {
  std::vector<jsonapi::ErrorObject> errors;
  if (fan_profile.name.empty()) errors.push_back(ValidationError("A name is required"));
  const std::vector<std::string>& schemes = FanProfileSchemes();
  if (std::find(schemes.begin(), schemes.end(), fan_profile.scheme) == schemes.end()) {
    errors.push_back(ValidationError(
        absl::StrCat("A fan profile scheme must be one of: [", absl::StrJoin(schemes, " "), "]")));
  }
  // The stored speed is 8 bits wide, and a temperature that is not finite has no JSON form: the
  // configuration of every device using the profile could no longer be written.
  for (size_t i = 0; i < fan_profile.thresholds.size(); ++i) {
    if (i < speeds_too_high.size() && speeds_too_high[i]) {
      errors.push_back(ValidationError("A fan threshold speed must be at most 255"));
    }
    if (!std::isfinite(fan_profile.thresholds[i].temp_c)) {
      errors.push_back(ValidationError("A fan threshold temperature must be a finite number"));
    }
  }
  return errors;
}

}  // namespace vornal::usergrpcserver
