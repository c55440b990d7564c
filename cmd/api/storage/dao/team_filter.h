#ifndef VORNAL_CMD_API_STORAGE_DAO_TEAM_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_TEAM_FILTER_H_

#include <optional>
#include <string>

#include "cmd/api/storage/dao/filter_values.h"
#include "vornal/user/v1/team.pb.h"

namespace vornal::dao {

// Conditions of a team listing. Every field is optional and all conditions hold together (see
// filter_values.h).
struct TeamFilter {
  std::optional<std::string> id;
  // Absence-aware.
  std::optional<std::string> name;
  // The owner is that user or the members include it; set only inside the server.
  std::optional<std::string> owner_or_member_of_user_id;
  // Absence-aware.
  std::optional<std::string> owner_user_id;
  // Soft-deleted records are answered too; set only inside the server.
  bool with_deleted = false;
};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::TeamFilter* message, TeamFilter& filter);
// The message of the same fields.
user::v1::TeamFilter ToPB(const TeamFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_TEAM_FILTER_H_
