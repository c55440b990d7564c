/*
 * Decides both fan-profile rights with one CreatedBy comparison of the profile's creator and the
 * user; reading delegates to writing, so the two cannot drift apart.
 */
#include "cmd/api/usergrpcserver/fan_profile_access.h"

#include "cmd/api/usergrpcserver/device_access.h"

namespace vornal::usergrpcserver {

bool canWriteFanProfile(const std::string& user_id, const model::FanProfile& fan_profile) {
  return CreatedBy(fan_profile.created_by_user_id, user_id);
}

bool canReadFanProfile(const std::string& user_id, const model::FanProfile& fan_profile) {
  return canWriteFanProfile(user_id, fan_profile);
}

}  // namespace vornal::usergrpcserver
