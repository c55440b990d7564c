/*
 * Resolves a device into its chassis, facility, group and team by following the identifiers stored
 * in the records. LocateAgent reads the device by its agent and hands it to LocateDevice, which
 * looks up the device's own owners, asks LocateChassis for the chassis's owners and the facility,
 * and merges the two. A reference that is empty or names nothing leaves its field absent, while
 * any other store failure ends the call with that status. The agent identifier itself is the
 * exception: when it names no device, the not-found status goes back to the caller.
 */
#include "internal/agentlocator/agent_locator.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/facilities_dao.h"
#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "pkg/log/log.h"

namespace vornal::agentlocator {
namespace {

// The record `id` names through `find`: absent for an empty identifier or one that names
// nothing; any other failure is logged as `failure` and returned.
template <typename R, typename Find>
absl::StatusOr<std::optional<R>> FindOptional(const std::string& id, Find&& find,
                                              std::string_view failure) {
  // An unset reference is answered here, without a store read.
  if (id.empty()) return std::optional<R>();
  absl::StatusOr<R> found = find(id);
  if (found.ok()) return std::optional<R>(*std::move(found));
  // Not found becomes an OK status around an empty optional, so callers check ok() for a store
  // failure and has_value() for the record.
  if (dao::IsErrNotFound(found.status())) return std::optional<R>();
  log::Error(failure, {{"error", found.status()}});
  return found.status();
}

}  // namespace

AgentLocator::AgentLocator(dao::ChassesDAO& chasses, dao::DevicesDAO& devices,
                           dao::FacilitiesDAO& facilities, dao::GroupsDAO& groups,
                           dao::TeamsDAO& teams)
    : chasses_(chasses),
      devices_(devices),
      facilities_(facilities),
      groups_(groups),
      teams_(teams) {}

std::unique_ptr<AgentLocator> NewAgentLocator(dao::ChassesDAO& chasses, dao::DevicesDAO& devices,
                                              dao::FacilitiesDAO& facilities,
                                              dao::GroupsDAO& groups, dao::TeamsDAO& teams) {
  return std::make_unique<AgentLocator>(chasses, devices, facilities, groups, teams);
}

absl::StatusOr<AgentLocation> AgentLocator::LocateAgent(const std::string& agent_id) const {
  log::Trace("AgentLocator:LocateAgent()", {{"agent", agent_id}});
  absl::StatusOr<model::Device> device = devices_.FindByAgentID(agent_id);
  if (!device.ok()) {
    log::Error("Failed looking up device", {{"error", device.status()}});
    return device.status();
  }
  return LocateDevice(*std::move(device));
}

absl::StatusOr<AgentLocation> AgentLocator::LocateDevice(model::Device device) const {
  // Both device owners are read before the chassis, even if the chassis then replaces them, so a
  // store failure on either one fails the whole call.
  absl::StatusOr<std::optional<model::Group>> group = FindOptional<model::Group>(
      device.owner_group_id, [this](const std::string& id) { return groups_.FindByID(id); },
      "Failed looking up group");
  if (!group.ok()) return group.status();
  absl::StatusOr<std::optional<model::Team>> team = FindOptional<model::Team>(
      device.owner_team_id, [this](const std::string& id) { return teams_.FindByID(id); },
      "Failed looking up team");
  if (!team.ok()) return team.status();

  AgentLocation location;
  absl::StatusOr<std::optional<model::Chassis>> chassis = FindOptional<model::Chassis>(
      device.chassis_id, [this](const std::string& id) { return chasses_.FindByID(id); },
      "Failed looking up chassis");
  if (!chassis.ok()) return chassis.status();
  if (chassis->has_value()) {
    absl::StatusOr<ChassisLocation> placed = LocateChassis(**chassis);
    if (!placed.ok()) {
      log::Error("Failed locating chassis", {{"error", placed.status()}});
      return placed.status();
    }
    location.facility = std::move(placed->facility);
    // The chassis's owners win over the device's, one field at a time.
    if (placed->group.has_value()) *group = std::move(placed->group);
    // A device owned by G2 and T in a chassis owned by G alone ends with G and T: the chassis has
    // no team to put in place of T.
    if (placed->team.has_value()) *team = std::move(placed->team);
    location.chassis = **std::move(chassis);
  }
  // Moved last, because the lookups above still read the owner and chassis identifiers out of
  // `device`.
  location.device = std::move(device);
  location.group = *std::move(group);
  location.team = *std::move(team);
  return location;
}

absl::StatusOr<ChassisLocation> AgentLocator::LocateChassis(const model::Chassis& chassis) const {
  ChassisLocation location;
  // The walk up the parents is a loop, not a recursion: tasks run on small stacks and a
  // chain of chassis may be long. A parent seen before (a loop through parent identifiers,
  // which the chassis operations do not refuse) ends the walk as a missing parent does.
  std::unordered_set<std::string> visited;
  // The walk starts from the record passed in, which is not read again from the store; only its
  // parents are.
  model::Chassis current = chassis;
  for (bool first = true;; first = false) {
    log::Trace("AgentLocator:LocateChassis()", {{"chassis", current.id}});
    visited.insert(current.id);
    absl::StatusOr<std::optional<model::Facility>> facility = FindOptional<model::Facility>(
        current.facility_id, [this](const std::string& id) { return facilities_.FindByID(id); },
        "Failed looking up facility");
    absl::Status failure = facility.status();
    // A default StatusOr holds an error, not a value, so these two may be dereferenced only once
    // `failure` is known to be OK.
    absl::StatusOr<std::optional<model::Group>> group;
    absl::StatusOr<std::optional<model::Team>> team;
    if (failure.ok()) {
      group = FindOptional<model::Group>(
          current.owner_group_id, [this](const std::string& id) { return groups_.FindByID(id); },
          "Failed looking up group");
      failure = group.status();
    }
    // Owners are looked up at each level although those of ancestors are dropped, so a failing
    // owner lookup on an ancestor still fails the walk.
    if (failure.ok()) {
      team = FindOptional<model::Team>(
          current.owner_team_id, [this](const std::string& id) { return teams_.FindByID(id); },
          "Failed looking up team");
      failure = team.status();
    }
    if (!failure.ok()) {
      // A failure above the chassis asked for is that of locating a parent.
      if (!first) log::Error("Failed locating chassis", {{"error", failure}});
      return failure;
    }
    if (first) {
      // Of the ancestors only the facility is used.
      location.group = *std::move(group);
      location.team = *std::move(team);
    }
    // A facility identifier that names nothing counts as no facility, and the walk goes on to the
    // parent.
    if (facility->has_value()) {
      location.facility = **std::move(facility);
      return location;
    }
    // With loopA and loopB as each other's parents, the second round finds loopA already visited
    // and returns without a facility.
    if (current.parent_chassis_id.empty() || visited.contains(current.parent_chassis_id)) {
      return location;
    }
    absl::StatusOr<model::Chassis> parent = chasses_.FindByID(current.parent_chassis_id);
    if (!parent.ok()) {
      if (dao::IsErrNotFound(parent.status())) return location;
      log::Error("Failed looking up parent chassis", {{"error", parent.status()}});
      if (!first) log::Error("Failed locating chassis", {{"error", parent.status()}});
      return parent.status();
    }
    current = *std::move(parent);
  }
}

}  // namespace vornal::agentlocator
