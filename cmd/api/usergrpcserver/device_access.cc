#include "cmd/api/usergrpcserver/device_access.h"

#include <algorithm>

#include "cmd/api/storage/dao/group_filter.h"
#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/dao/team_filter.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/model/team.h"
#include "cmd/api/usergrpcserver/chassis_access.h"
#include "internal/chassislocator/lookup_memo.h"

namespace vornal::usergrpcserver {
namespace {

bool ListsMember(const model::List<std::string>& members, const std::string& user_id) {
  return std::find(members.begin(), members.end(), user_id) != members.end();
}

absl::StatusOr<model::Group> LoadGroup(dao::GroupsDAO& groups, const std::string& id,
                                       chassislocator::LookupMemo* memo) {
  return memo != nullptr ? memo->Group(id) : groups.FindByID(id);
}

absl::StatusOr<model::Team> LoadTeam(dao::TeamsDAO& teams, const std::string& id,
                                     chassislocator::LookupMemo* memo) {
  return memo != nullptr ? memo->Team(id) : teams.FindByID(id);
}

}  // namespace

bool CreatedBy(const std::string& created_by_user_id, const std::string& user_id) {
  return !user_id.empty() && created_by_user_id == user_id;
}

absl::StatusOr<bool> canWriteDevice(dao::GroupsDAO& groups, dao::TeamsDAO& teams,
                                    const std::string& user_id, const model::Device& device,
                                    chassislocator::LookupMemo* memo) {
  if (!user_id.empty() && device.owner_user_id == user_id) return true;
  if (!device.owner_group_id.empty()) {
    absl::StatusOr<bool> owns = OwnsGroup(groups, user_id, device.owner_group_id, memo);
    if (!owns.ok() || *owns) return owns;
  }
  if (!device.owner_team_id.empty()) {
    absl::StatusOr<bool> owns = OwnsTeam(teams, user_id, device.owner_team_id, memo);
    if (!owns.ok() || *owns) return owns;
  }
  return false;
}

absl::StatusOr<bool> canReadDevice(dao::GroupsDAO& groups, dao::TeamsDAO& teams,
                                   const std::string& user_id, const model::Device& device,
                                   chassislocator::LookupMemo* memo) {
  if (!device.owner_group_id.empty()) {
    absl::StatusOr<model::Group> group = LoadGroup(groups, device.owner_group_id, memo);
    if (!group.ok()) return group.status();
    if (ListsMember(group->member_user_ids, user_id)) return true;
  }
  if (!device.owner_team_id.empty()) {
    absl::StatusOr<model::Team> team = LoadTeam(teams, device.owner_team_id, memo);
    if (!team.ok()) return team.status();
    if (ListsMember(team->member_user_ids, user_id)) return true;
  }
  return canWriteDevice(groups, teams, user_id, device, memo);
}

absl::StatusOr<dao::DeviceReaders> DeviceReadersOf(dao::GroupsDAO& groups, dao::TeamsDAO& teams,
                                                   const std::string& user_id) {
  dao::DeviceReaders readers;
  readers.user_id = user_id;
  dao::GroupFilter group_filter;
  group_filter.owner_or_member_of_user_id = user_id;
  group_filter.with_deleted = true;
  absl::StatusOr<std::vector<model::Group>> named =
      groups.FindAllWhere(group_filter, dao::Projection{{"_id", 1}});
  if (!named.ok()) return named.status();
  for (const model::Group& group : *named) readers.group_ids.push_back(group.id);
  dao::TeamFilter team_filter;
  team_filter.owner_or_member_of_user_id = user_id;
  team_filter.with_deleted = true;
  absl::StatusOr<std::vector<model::Team>> teamed = teams.FindAllWhere(team_filter);
  if (!teamed.ok()) return teamed.status();
  for (const model::Team& team : *teamed) readers.team_ids.push_back(team.id);
  return readers;
}

}  // namespace vornal::usergrpcserver
