#ifndef VORNAL_CMD_API_USERGRPCSERVER_DEVICE_ACCESS_H_
#define VORNAL_CMD_API_USERGRPCSERVER_DEVICE_ACCESS_H_

#include <string>

#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/device_filter.h"
#include "cmd/api/storage/model/device.h"

namespace vornal::dao {
class GroupsDAO;
class TeamsDAO;
}  // namespace vornal::dao

namespace vornal::chassislocator {
class LookupMemo;
}  // namespace vornal::chassislocator

namespace vornal::usergrpcserver {

// Who may change and who may see a stored device. Write access belongs to its owner user and to
// the owner user of its owning group or team; read access adds the members that the owning
// group's or team's own member list names (not the caller's user record, unlike chassis and
// facilities). The creator has no right of its own. Comparisons are exact. A lookup error
// (ErrNotFound of a vanished group or team too) answers that error, which callers test first.
//
// `memo`, when given, serves the lookups of one call (it must be built on the same stores).
absl::StatusOr<bool> canWriteDevice(dao::GroupsDAO& groups, dao::TeamsDAO& teams,
                                    const std::string& user_id, const model::Device& device,
                                    chassislocator::LookupMemo* memo = nullptr);
absl::StatusOr<bool> canReadDevice(dao::GroupsDAO& groups, dao::TeamsDAO& teams,
                                   const std::string& user_id, const model::Device& device,
                                   chassislocator::LookupMemo* memo = nullptr);

// The owners of every device that canReadDevice lets `user_id` read: the user itself, and each
// group and team whose owner user it is or whose member list names it, soft-deleted ones
// included (they grant what they granted). A listing may read only these owners' devices and
// still check each one; a lookup error is answered.
absl::StatusOr<dao::DeviceReaders> DeviceReadersOf(dao::GroupsDAO& groups, dao::TeamsDAO& teams,
                                                   const std::string& user_id);

// The rule of records that only their creator may link (HATs, fan profiles, netboot profiles):
// the caller created it.
bool CreatedBy(const std::string& created_by_user_id, const std::string& user_id);

}  // namespace vornal::usergrpcserver

#endif  // VORNAL_CMD_API_USERGRPCSERVER_DEVICE_ACCESS_H_
