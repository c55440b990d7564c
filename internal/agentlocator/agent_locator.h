#ifndef VORNAL_INTERNAL_AGENTLOCATOR_AGENT_LOCATOR_H_
#define VORNAL_INTERNAL_AGENTLOCATOR_AGENT_LOCATOR_H_

#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/facility.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/model/team.h"

namespace vornal::dao {
class ChassesDAO;
class DevicesDAO;
class FacilitiesDAO;
class GroupsDAO;
class TeamsDAO;
}  // namespace vornal::dao

namespace vornal::agentlocator {

// Where an agent's device stands and who owns it. The chassis's owners win over the
// device's, field by field.
struct AgentLocation {
  std::optional<model::Device> device;
  std::optional<model::Chassis> chassis;
  std::optional<model::Facility> facility;
  std::optional<model::Group> group;
  std::optional<model::Team> team;
};

// The facility of a chassis (its own, or its nearest ancestor's) and the chassis's own owners.
struct ChassisLocation {
  std::optional<model::Facility> facility;
  std::optional<model::Group> group;
  std::optional<model::Team> team;
};

// Answers, for an agent identifier, its device, the device's chassis, facility and owners.
// Holds only store references: shared by every task without a lock.
class AgentLocator {
 public:
  AgentLocator(dao::ChassesDAO& chasses, dao::DevicesDAO& devices, dao::FacilitiesDAO& facilities,
               dao::GroupsDAO& groups, dao::TeamsDAO& teams);

  // ErrNotFound() (dao::IsErrNotFound) when no device carries `agent_id`.
  absl::StatusOr<AgentLocation> LocateAgent(const std::string& agent_id) const;
  // As LocateAgent, for a device the caller has just read: its own chassis and owners are
  // used, and the device is not looked up again by its agent.
  absl::StatusOr<AgentLocation> LocateDevice(model::Device device) const;
  absl::StatusOr<ChassisLocation> LocateChassis(const model::Chassis& chassis) const;

 private:
  dao::ChassesDAO& chasses_;
  dao::DevicesDAO& devices_;
  dao::FacilitiesDAO& facilities_;
  dao::GroupsDAO& groups_;
  dao::TeamsDAO& teams_;
};

std::unique_ptr<AgentLocator> NewAgentLocator(dao::ChassesDAO& chasses, dao::DevicesDAO& devices,
                                              dao::FacilitiesDAO& facilities,
                                              dao::GroupsDAO& groups, dao::TeamsDAO& teams);

}  // namespace vornal::agentlocator

#endif  // VORNAL_INTERNAL_AGENTLOCATOR_AGENT_LOCATOR_H_
