#include "cmd/api/usergrpcserver/chassis_access.h"

#include <algorithm>

#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "internal/chassislocator/lookup_memo.h"

namespace vornal::usergrpcserver {
namespace {

bool Lists(const model::List<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

absl::StatusOr<bool> OwnsGroup(dao::GroupsDAO& groups, const std::string& user_id,
                               const std::string& group_id, chassislocator::LookupMemo* memo) {
  absl::StatusOr<model::Group> group =
      memo != nullptr ? memo->Group(group_id) : groups.FindByID(group_id);
  if (!group.ok()) return group.status();
  return group->owner_user_id == user_id;
}

absl::StatusOr<bool> OwnsTeam(dao::TeamsDAO& teams, const std::string& user_id,
                              const std::string& team_id, chassislocator::LookupMemo* memo) {
  absl::StatusOr<model::Team> team =
      memo != nullptr ? memo->Team(team_id) : teams.FindByID(team_id);
  if (!team.ok()) return team.status();
  return team->owner_user_id == user_id;
}

absl::StatusOr<bool> MemberOfGroup(dao::UsersDAO& users, const std::string& user_id,
                                   const std::string& group_id, chassislocator::LookupMemo* memo) {
  if (memo != nullptr) {
    const absl::StatusOr<model::User>& user = memo->User(user_id);
    if (!user.ok()) return user.status();
    return Lists(user->group_ids, group_id);
  }
  absl::StatusOr<model::User> user = users.FindByID(user_id);
  if (!user.ok()) return user.status();
  return Lists(user->group_ids, group_id);
}

absl::StatusOr<bool> MemberOfTeam(dao::UsersDAO& users, const std::string& user_id,
                                  const std::string& team_id, chassislocator::LookupMemo* memo) {
  if (memo != nullptr) {
    const absl::StatusOr<model::User>& user = memo->User(user_id);
    if (!user.ok()) return user.status();
    return Lists(user->team_ids, team_id);
  }
  absl::StatusOr<model::User> user = users.FindByID(user_id);
  if (!user.ok()) return user.status();
  return Lists(user->team_ids, team_id);
}

absl::StatusOr<bool> canWriteChassis(dao::GroupsDAO& groups, dao::TeamsDAO& teams,
                                     const std::string& user_id, const model::Chassis& chassis,
                                     chassislocator::LookupMemo* memo) {
  if (chassis.owner_user_id == user_id) return true;
  if (!chassis.owner_group_id.empty()) {
    absl::StatusOr<bool> owns = OwnsGroup(groups, user_id, chassis.owner_group_id, memo);
    if (!owns.ok() || *owns) return owns;
  }
  if (!chassis.owner_team_id.empty()) {
    absl::StatusOr<bool> owns = OwnsTeam(teams, user_id, chassis.owner_team_id, memo);
    if (!owns.ok() || *owns) return owns;
  }
  return false;
}

absl::StatusOr<bool> canReadChassis(dao::GroupsDAO& groups, dao::TeamsDAO& teams,
                                    dao::UsersDAO& users, const std::string& user_id,
                                    const model::Chassis& chassis,
                                    chassislocator::LookupMemo* memo) {
  absl::StatusOr<bool> writes = canWriteChassis(groups, teams, user_id, chassis, memo);
  if (!writes.ok() || *writes) return writes;
  if (!chassis.owner_group_id.empty()) {
    absl::StatusOr<bool> member = MemberOfGroup(users, user_id, chassis.owner_group_id, memo);
    if (!member.ok() || *member) return member;
  }
  if (!chassis.owner_team_id.empty()) {
    absl::StatusOr<bool> member = MemberOfTeam(users, user_id, chassis.owner_team_id, memo);
    if (!member.ok() || *member) return member;
  }
  return false;
}

}  // namespace vornal::usergrpcserver
