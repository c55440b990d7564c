#include "cmd/api/agentgrpcserver/file_access.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/device_filter.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/group_filter.h"
#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/dao/team_filter.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/file_info.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/model/team.h"

namespace vornal::agentgrpcserver {
namespace {

// Agents asked about in one configuration lookup.
constexpr size_t kAgentsPerLookup = 500;

// Appends the agents of the devices `filter` lists.
absl::Status AppendAgents(dao::DevicesDAO& devices, const dao::DeviceFilter& filter,
                          std::vector<std::string>& agents) {
  const absl::StatusOr<std::vector<model::Device>> found =
      devices.FindAllWhere(filter, dao::Projection{{"agent", 1}});
  if (!found.ok()) return absl::InternalError(found.status().message());
  for (const model::Device& device : *found) {
    if (!device.agent_id.empty()) agents.push_back(device.agent_id);
  }
  return absl::OkStatus();
}

// The agents of the devices `user_id` may act for (MayActForDevice): those it created or owns,
// and those owned by a group or a team it owns.
absl::StatusOr<std::vector<std::string>> AgentsOfUser(const FileAccessStores& stores,
                                                      const std::string& user_id) {
  std::vector<std::string> agents;
  dao::DeviceFilter own;
  own.created_by_or_owner_user_id = user_id;
  if (absl::Status listed = AppendAgents(stores.devices, own, agents); !listed.ok()) return listed;

  dao::GroupFilter owned_groups;
  owned_groups.fields["ownerUser"] = user_id;
  const absl::StatusOr<std::vector<model::Group>> groups =
      stores.groups.FindAllWhere(owned_groups, dao::Projection{{"_id", 1}});
  if (!groups.ok()) return absl::InternalError(groups.status().message());
  for (const model::Group& group : *groups) {
    dao::DeviceFilter by_group;
    by_group.owner_group_id = group.id;
    if (absl::Status listed = AppendAgents(stores.devices, by_group, agents); !listed.ok()) {
      return listed;
    }
  }

  dao::TeamFilter owned_teams;
  owned_teams.owner_user_id = user_id;
  const absl::StatusOr<std::vector<model::Team>> teams = stores.teams.FindAllWhere(owned_teams);
  if (!teams.ok()) return absl::InternalError(teams.status().message());
  for (const model::Team& team : *teams) {
    dao::DeviceFilter by_team;
    by_team.owner_team_id = team.id;
    if (absl::Status listed = AppendAgents(stores.devices, by_team, agents); !listed.ok()) {
      return listed;
    }
  }
  return agents;
}

}  // namespace

absl::StatusOr<bool> MayServeFileToAgent(const FileAccessStores& stores, const std::string& user_id,
                                         const model::FileInfo& file) {
  if (user_id.empty()) return false;
  for (const std::string& uploader : file.uploaded_by_user_ids) {
    if (uploader == user_id) return true;
  }
  // From the caller's side: every configuration ever made stays stored, and one file (a lambda
  // script) is listed by the configurations of every device that runs it, so walking those
  // would cost a refused caller work that grows with everyone's history.
  const absl::StatusOr<std::vector<std::string>> agents = AgentsOfUser(stores, user_id);
  if (!agents.ok()) return agents.status();
  for (size_t from = 0; from < agents->size(); from += kAgentsPerLookup) {
    const size_t to = std::min(agents->size(), from + kAgentsPerLookup);
    const std::vector<std::string> page(agents->begin() + static_cast<std::ptrdiff_t>(from),
                                        agents->begin() + static_cast<std::ptrdiff_t>(to));
    const absl::StatusOr<bool> listed = stores.configs.ExistsByFileIDAndAgentIDs(file.id, page);
    if (!listed.ok()) return absl::InternalError(listed.status().message());
    if (*listed) return true;
  }
  return false;
}

}  // namespace vornal::agentgrpcserver
