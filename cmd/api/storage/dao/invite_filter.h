#ifndef VORNAL_CMD_API_STORAGE_DAO_INVITE_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_INVITE_FILTER_H_

#include <optional>
#include <string>

#include "vornal/user/v1/invite.pb.h"

namespace vornal::dao {

// Conditions of an invite listing. Every field is optional and all conditions hold together (see
// filter_values.h).
struct InviteFilter {
  std::optional<std::string> created_by_user_id;
  std::optional<std::string> recipient_email;
  std::optional<std::string> team_id;
  // An invite type name without "IT_" ("JoinATeam").
  std::optional<std::string> type;
};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::InviteFilter* message, InviteFilter& filter);
// The message of the same fields.
user::v1::InviteFilter ToPB(const InviteFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_INVITE_FILTER_H_
