/*
 * Answers lookups by identifier, reading the store on the first request and a map afterwards. Each
 * method only pairs the map of its kind with the matching store; the shared template finds or
 * fills the entry. No lock is taken here, so concurrent calls on one memo need guarding by the
 * caller.
 */
#include "internal/chassislocator/lookup_memo.h"

#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/facilities_dao.h"
#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/dao/users_dao.h"

namespace vornal::chassislocator {
namespace {

// The remembered answer for `id`, asking `find` on first use. Node-based maps keep references
// stable while later lookups add entries.
template <typename T, typename Find>
const absl::StatusOr<T>& Remembered(absl::node_hash_map<std::string, absl::StatusOr<T>>& memo,
                                    const std::string& id, Find find) {
  auto it = memo.find(id);
  // Errors are kept like records: after a failed lookup the same identifier gets the same status
  // again without a second read.
  if (it == memo.end()) it = memo.emplace(id, find(id)).first;
  return it->second;
}

}  // namespace

// The reference is to the memo's own entry, so a caller that needs the answer beyond the memo's
// life must copy it.
const absl::StatusOr<model::Chassis>& LookupMemo::Chassis(const std::string& id) {
  return Remembered(chasses_, id,
                    [this](const std::string& i) { return stores_.chasses.FindByID(i); });
}

const absl::StatusOr<model::Facility>& LookupMemo::Facility(const std::string& id) {
  return Remembered(facilities_, id,
                    [this](const std::string& i) { return stores_.facilities.FindByID(i); });
}

// A map for each kind keeps a group and a team with equal identifiers apart.
const absl::StatusOr<model::Group>& LookupMemo::Group(const std::string& id) {
  return Remembered(groups_, id,
                    [this](const std::string& i) { return stores_.groups.FindByID(i); });
}

const absl::StatusOr<model::Team>& LookupMemo::Team(const std::string& id) {
  return Remembered(teams_, id, [this](const std::string& i) { return stores_.teams.FindByID(i); });
}

const absl::StatusOr<model::User>& LookupMemo::User(const std::string& id) {
  return Remembered(users_, id, [this](const std::string& i) { return stores_.users.FindByID(i); });
}

}  // namespace vornal::chassislocator
