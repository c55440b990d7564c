#ifndef VORNAL_CMD_API_USERGRPCSERVER_FAN_PROFILE_ACCESS_H_
#define VORNAL_CMD_API_USERGRPCSERVER_FAN_PROFILE_ACCESS_H_

#include <string>

#include "cmd/api/storage/model/fan_profile.h"

namespace vornal::usergrpcserver {

// Fan profiles are seen and changed by their creator alone; reading needs the right to write.
bool canWriteFanProfile(const std::string& user_id, const model::FanProfile& fan_profile);
bool canReadFanProfile(const std::string& user_id, const model::FanProfile& fan_profile);

}  // namespace vornal::usergrpcserver

#endif  // VORNAL_CMD_API_USERGRPCSERVER_FAN_PROFILE_ACCESS_H_
