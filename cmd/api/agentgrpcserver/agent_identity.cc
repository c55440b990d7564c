#include "cmd/api/agentgrpcserver/agent_identity.h"

#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/model/team.h"

namespace vornal::agentgrpcserver {
namespace {

// Whether the stored record `id` names `user_id` as owner user; a record that is not stored
// names nobody.
template <typename DAO>
absl::StatusOr<bool> OwnedBy(DAO& dao, const std::string& id, const std::string& user_id) {
  if (id.empty()) return false;
  const auto record = dao.FindByID(id);
  if (!record.ok()) {
    if (dao::IsErrNotFound(record.status())) return false;
    return absl::InternalError(record.status().message());
  }
  return record->owner_user_id == user_id;
}

}  // namespace

absl::StatusOr<bool> MayActForDevice(dao::GroupsDAO& groups, dao::TeamsDAO& teams,
                                     const std::string& user_id, const model::Device& device) {
  if (user_id.empty()) return false;
  if (device.created_by_user_id == user_id || device.owner_user_id == user_id) return true;
  absl::StatusOr<bool> by_group = OwnedBy(groups, device.owner_group_id, user_id);
  if (!by_group.ok() || *by_group) return by_group;
  return OwnedBy(teams, device.owner_team_id, user_id);
}

absl::Status CheckMayActForDevice(dao::GroupsDAO& groups, dao::TeamsDAO& teams,
                                  const std::string& user_id, const model::Device& device) {
  const absl::StatusOr<bool> allowed = MayActForDevice(groups, teams, user_id, device);
  if (!allowed.ok()) return allowed.status();
  if (!*allowed) return absl::PermissionDeniedError(kNoPermission);
  return absl::OkStatus();
}

}  // namespace vornal::agentgrpcserver
