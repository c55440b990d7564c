#ifndef VORNAL_CMD_API_STORAGE_DAO_FACILITY_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_FACILITY_FILTER_H_

#include <optional>
#include <string>

#include "cmd/api/storage/dao/filter_values.h"
#include "vornal/user/v1/facility.pb.h"

namespace vornal::dao {

// Conditions of a facility listing. Every field is optional and all conditions hold together
// (see filter_values.h).
struct FacilityFilter {
  std::optional<std::string> created_by_user_id;
  // Absence-aware.
  std::optional<std::string> owner_group_id;
  // Absence-aware.
  std::optional<std::string> owner_team_id;
  // Absence-aware.
  std::optional<std::string> owner_user_id;
};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::FacilityFilter* message, FacilityFilter& filter);
// The message of the same fields.
user::v1::FacilityFilter ToPB(const FacilityFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_FACILITY_FILTER_H_
