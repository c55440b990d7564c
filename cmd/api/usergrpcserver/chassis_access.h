#ifndef VORNAL_CMD_API_USERGRPCSERVER_CHASSIS_ACCESS_H_
#define VORNAL_CMD_API_USERGRPCSERVER_CHASSIS_ACCESS_H_

#include <string>

#include "absl/status/statusor.h"
#include "cmd/api/storage/model/chassis.h"

namespace vornal::dao {
class GroupsDAO;
class TeamsDAO;
class UsersDAO;
}  // namespace vornal::dao

namespace vornal::chassislocator {
class LookupMemo;
}  // namespace vornal::chassislocator

namespace vornal::usergrpcserver {

// Who may change and who may see a stored chassis. Write access belongs to its owner user and
// to the owner user of its owning group or team; read access adds the members of that group or
// team as the caller's own user record lists them. Comparisons are exact. A lookup error
// (ErrNotFound of a vanished group or team too) answers that error, which callers test first.
// The user service and the blade matching of the agent gateway share these functions.
//
// `memo`, when given, serves the lookups of one call (it must be built on the same stores).
absl::StatusOr<bool> canWriteChassis(dao::GroupsDAO& groups, dao::TeamsDAO& teams,
                                     const std::string& user_id, const model::Chassis& chassis,
                                     chassislocator::LookupMemo* memo = nullptr);
absl::StatusOr<bool> canReadChassis(dao::GroupsDAO& groups, dao::TeamsDAO& teams,
                                    dao::UsersDAO& users, const std::string& user_id,
                                    const model::Chassis& chassis,
                                    chassislocator::LookupMemo* memo = nullptr);

// The owner tests shared with the other resources: the group's or team's owner user is the
// caller; the caller's user record lists the group or team.
absl::StatusOr<bool> OwnsGroup(dao::GroupsDAO& groups, const std::string& user_id,
                               const std::string& group_id, chassislocator::LookupMemo* memo);
absl::StatusOr<bool> OwnsTeam(dao::TeamsDAO& teams, const std::string& user_id,
                              const std::string& team_id, chassislocator::LookupMemo* memo);
absl::StatusOr<bool> MemberOfGroup(dao::UsersDAO& users, const std::string& user_id,
                                   const std::string& group_id, chassislocator::LookupMemo* memo);
absl::StatusOr<bool> MemberOfTeam(dao::UsersDAO& users, const std::string& user_id,
                                  const std::string& team_id, chassislocator::LookupMemo* memo);

}  // namespace vornal::usergrpcserver

#endif  // VORNAL_CMD_API_USERGRPCSERVER_CHASSIS_ACCESS_H_
