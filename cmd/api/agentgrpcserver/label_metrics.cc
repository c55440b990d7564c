/*
 * Stamps the metrics an agent sends with labels that name its device, chassis, facility and owner.
 * The device lookup and the locating step both have to succeed before a family is touched, so a
 * failed call leaves the metrics as they came. The label list is built once for the agent and then
 * appended to each metric, after the names reserved for the server have been stripped from it.
 * LabelMetrics passes on only the status, while labelMetricsOf also returns the device it read,
 * which saves its caller a second lookup.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/device.h"
#include "internal/agentlocator/agent_locator.h"
#include "pkg/prometheus/help_text.h"

namespace vornal::agentgrpcserver {
namespace {

// A new server label has to begin with this prefix or be named in IsSystemLabel; otherwise an
// agent's label of the same name would stay beside the server's.
constexpr char kSystemLabelPrefix[] = "vornal_";
constexpr char kAgentJob[] = "vornal-agent";

// Labels that only the server sets: every series is selected by them, so an agent that sent
// its own could pose as another device or owner.
bool IsSystemLabel(const std::string& name) {
  return absl::StartsWith(name, kSystemLabelPrefix) || name == "instance" || name == "job";
}

// The device's chassis and every chassis above it, nearest first. A loop through parent links
// ends the chain where it would repeat; a chassis that cannot be read ends it after its id.
std::vector<std::string> ChassisChain(dao::ChassesDAO& chasses, const std::string& first) {
  std::vector<std::string> chain;
  std::string id = first;
  // The chain doubles as the list of visited ids. With c1 and c2 as each other's parents it grows
  // to c1, c2 and stops when c1 comes up again.
  while (!id.empty() && std::find(chain.begin(), chain.end(), id) == chain.end()) {
    chain.push_back(id);
    absl::StatusOr<model::Chassis> chassis = chasses.FindByID(id);
    if (!chassis.ok()) break;
    id = chassis->parent_chassis_id;
  }
  return chain;
}

}  // namespace

absl::Status AgentGrpcServer::LabelMetrics(const std::string& agent_id,
                                           std::vector<agent::v1::MetricFamily>& families) const {
  return labelMetricsOf(agent_id, families).status();
}

absl::StatusOr<model::Device> AgentGrpcServer::labelMetricsOf(
    const std::string& agent_id, std::vector<agent::v1::MetricFamily>& families) const {
  absl::StatusOr<model::Device> device = deps_.devices.FindByAgentID(agent_id);
  if (!device.ok()) {
    // Whatever the reason for the failed lookup, the caller is told NotFound; the real status goes
    // only to the log.
    logger_.Error("Failed looking up agent", {{"error", device.status()}});
    return absl::NotFoundError("Agent not found");
  }
  absl::StatusOr<agentlocator::AgentLocation> location = deps_.agent_locator.LocateAgent(agent_id);
  if (!location.ok()) {
    const std::string message =
        absl::StrCat("Failed locating agent: ", location.status().message());
    logger_.Error(message);
    return absl::InternalError(message);
  }
  // Walked apart from the location, so a device whose chassis record is missing still gets the
  // label for that chassis id.
  const std::vector<std::string> chain = ChassisChain(deps_.chasses, device->chassis_id);

  std::vector<std::pair<std::string, std::string>> labels;
  if (location->chassis.has_value()) {
    labels.emplace_back("vornal_chassisId", location->chassis->id);
    labels.emplace_back("vornal_chassis", location->chassis->name);
  }
  for (const std::string& id : chain) labels.emplace_back("vornal_chassisId_" + id, "1");
  labels.emplace_back("vornal_deviceId", device->id);
  labels.emplace_back("vornal_device", device->name);
  if (location->facility.has_value()) {
    labels.emplace_back("vornal_facilityId", location->facility->id);
    labels.emplace_back("vornal_facility", location->facility->name);
  }
  if (location->group.has_value()) {
    labels.emplace_back("vornal_groupId", location->group->id);
    labels.emplace_back("vornal_group", location->group->name);
  } else if (location->team.has_value()) {
    labels.emplace_back("vornal_teamId", location->team->id);
    labels.emplace_back("vornal_team", location->team->name);
  } else {
    labels.emplace_back("vornal_userId", device->created_by_user_id);
  }
  labels.emplace_back("instance", device->name);
  labels.emplace_back("job", kAgentJob);

  for (agent::v1::MetricFamily& family : families) {
    for (agent::v1::Metric& metric : *family.mutable_metrics()) {
      auto* own = metric.mutable_labels();
      // The stripping has to come before the adding, because the server's own labels match the
      // same test and would be removed too. remove_if keeps the remaining labels in their order.
      own->erase(std::remove_if(own->begin(), own->end(),
                                [](const agent::v1::MetricLabelPair& label) {
                                  return IsSystemLabel(label.name());
                                }),
                 own->end());
      for (const auto& [name, value] : labels) {
        agent::v1::MetricLabelPair* label = metric.add_labels();
        label->set_name(name);
        label->set_value(value);
      }
    }
    if (std::optional<std::string_view> help = prometheus::MetricFamilyHelpText(family.name())) {
      family.set_help(std::string(*help));
    }
  }
  return device;
}

}  // namespace vornal::agentgrpcserver
