#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_AGENT_IDENTITY_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_AGENT_IDENTITY_H_

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace vornal::dao {
class GroupsDAO;
class TeamsDAO;
}  // namespace vornal::dao

namespace vornal::model {
struct Device;
}  // namespace vornal::model

namespace vornal::agentgrpcserver {

// The text of every refusal of the agent-identity rule.
inline constexpr char kNoPermission[] = "No permission to access this record";

// Whether the user `user_id` may act for the agent of `device`: its creator, its owner user, or
// the owner user of the group or of the team that owns it. The creator and the owner user are
// matched without a lookup; a group or team that is not stored grants nothing; any other
// failure to read one is Internal with its text, so that a failed check never allows. An empty
// user identifier is no identity and matches nothing.
absl::StatusOr<bool> MayActForDevice(dao::GroupsDAO& groups, dao::TeamsDAO& teams,
                                     const std::string& user_id, const model::Device& device);

// MayActForDevice as the answer of a call: OK when allowed, PermissionDenied kNoPermission when
// refused, Internal when the check failed.
absl::Status CheckMayActForDevice(dao::GroupsDAO& groups, dao::TeamsDAO& teams,
                                  const std::string& user_id, const model::Device& device);

}  // namespace vornal::agentgrpcserver

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_AGENT_IDENTITY_H_
