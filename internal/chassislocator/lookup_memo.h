#ifndef VORNAL_INTERNAL_CHASSISLOCATOR_LOOKUP_MEMO_H_
#define VORNAL_INTERNAL_CHASSISLOCATOR_LOOKUP_MEMO_H_

#include <string>

#include "absl/container/node_hash_map.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/facility.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/model/team.h"
#include "cmd/api/storage/model/user.h"

namespace vornal::dao {
class ChassesDAO;
class FacilitiesDAO;
class GroupsDAO;
class TeamsDAO;
class UsersDAO;
}  // namespace vornal::dao

namespace vornal::chassislocator {

// The lookups by identifier of one call, each asked of its store at most once: access checks
// and ancestry climbs over many records of one answer read each group, team, user, chassis and
// facility once. Errors are remembered like records. It lives for one call only (the record
// cache is what serves across calls), so it never shows a change made by another call.
//
// Not thread-safe: one call's task uses it. The stores must outlive it.
class LookupMemo {
 public:
  struct Stores {
    dao::ChassesDAO& chasses;
    dao::FacilitiesDAO& facilities;
    dao::GroupsDAO& groups;
    dao::TeamsDAO& teams;
    dao::UsersDAO& users;
  };

  explicit LookupMemo(Stores stores) : stores_(stores) {}

  const absl::StatusOr<model::Chassis>& Chassis(const std::string& id);
  const absl::StatusOr<model::Facility>& Facility(const std::string& id);
  const absl::StatusOr<model::Group>& Group(const std::string& id);
  const absl::StatusOr<model::Team>& Team(const std::string& id);
  const absl::StatusOr<model::User>& User(const std::string& id);

 private:
  Stores stores_;
  absl::node_hash_map<std::string, absl::StatusOr<model::Chassis>> chasses_;
  absl::node_hash_map<std::string, absl::StatusOr<model::Facility>> facilities_;
  absl::node_hash_map<std::string, absl::StatusOr<model::Group>> groups_;
  absl::node_hash_map<std::string, absl::StatusOr<model::Team>> teams_;
  absl::node_hash_map<std::string, absl::StatusOr<model::User>> users_;
};

}  // namespace vornal::chassislocator

#endif  // VORNAL_INTERNAL_CHASSISLOCATOR_LOOKUP_MEMO_H_
