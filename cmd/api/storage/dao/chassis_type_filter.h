#ifndef VORNAL_CMD_API_STORAGE_DAO_CHASSIS_TYPE_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_CHASSIS_TYPE_FILTER_H_

#include <optional>
#include <string>
#include <vector>

#include "vornal/user/v1/chassis_type.pb.h"

namespace vornal::dao {

// Conditions of a chassis-type listing. Every field is optional and all conditions hold together
// (see filter_values.h).
struct ChassisTypeFilter {
  std::vector<std::string> ids;
  std::optional<std::string> type;
};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::ChassisTypeFilter* message, ChassisTypeFilter& filter);
// The message of the same fields.
user::v1::ChassisTypeFilter ToPB(const ChassisTypeFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_CHASSIS_TYPE_FILTER_H_
