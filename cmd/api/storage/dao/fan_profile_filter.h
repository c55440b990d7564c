#ifndef VORNAL_CMD_API_STORAGE_DAO_FAN_PROFILE_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_FAN_PROFILE_FILTER_H_

#include <optional>
#include <string>

#include "vornal/user/v1/fan_profile.pb.h"

namespace vornal::dao {

// Conditions of a fan-profile listing. Every field is optional and all conditions hold together
// (see filter_values.h).
struct FanProfileFilter {
  // Set only by the user service; the message is empty.
  std::optional<std::string> created_by_user_id;
};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::FanProfileFilter* message, FanProfileFilter& filter);
// The message of the same fields.
user::v1::FanProfileFilter ToPB(const FanProfileFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_FAN_PROFILE_FILTER_H_
