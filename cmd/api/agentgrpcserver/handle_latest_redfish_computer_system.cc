#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/redfish_computer_systems_dao.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/redfish_computer_system.h"
#include "cmd/api/storage/model/redfish_computer_system_pb.h"
#include "internal/bitscope/bitscope.h"
#include "internal/sched/offload.h"
#include "pkg/util/uuid.h"

namespace vornal::agentgrpcserver {
namespace {

constexpr char kBladeChassisType[] = "Blade";

// Copies the report's blade section onto the node's blade chassis, and the chassis identity
// that its node list gives.
void RefreshBladeSection(const bitscope::BitScope& bit_scope,
                         const model::RedfishComputerSystem& system, model::Chassis& chassis) {
  const nlohmann::json* blade = bitscope::BladeSection(system);
  if (blade == nullptr) return;
  chassis.oem.SetPresent();
  chassis.oem[bitscope::kBladeVendorOemKey] = *blade;
  if (absl::StatusOr<bitscope::OemInfo> info = bit_scope.MakeOemInfo(system); info.ok()) {
    chassis.uuid = util::UUIDv5URL(absl::StrJoin(info->uuids, ":"));
  }
}

}  // namespace

absl::Status AgentGrpcServer::handleLatestRedfishComputerSystem(
    const std::string& agent_id, const redfish::v1::ComputerSystem* system) const {
  logger_.Trace("handleLatestRedfishComputerSystem()");
  if (system == nullptr) return absl::OkStatus();
  if (deps_.redfish_computer_systems == nullptr || deps_.bit_scope == nullptr) {
    return absl::InternalError("The Redfish intake is not configured");
  }
  // On a stream's fiber each store call runs off the stream pool (sched::Offload), the fiber
  // parked; the wait for a blade's lock parks it too.
  absl::StatusOr<model::Device> found =
      sched::Offload([&] { return deps_.devices.FindByAgentID(agent_id); });
  if (!found.ok()) {
    logger_.Error("Failed looking up device", {{"error", found.status()}});
    return found.status();
  }
  model::Device& device = *found;

  model::RedfishComputerSystem record;
  record.id = device.id;
  // A conversion that stops part-way keeps what it filled; the rest of the report still counts.
  (void)model::FromPB(system, record);

  // Only the fields the intake owns are written: a whole-record write would undo whatever was
  // stored since the read (a new configuration, an owner, a fan profile).
  std::vector<std::string> keys = {"manufacturer", "model", "serialNumber", "uuid", "oem"};
  if (device.name.empty() && system->has_host_name() && !system->host_name().empty()) {
    device.name = system->host_name();
    keys.push_back("name");
  }
  if (system->has_manufacturer()) device.manufacturer = system->manufacturer();
  if (system->has_model()) device.model = system->model();
  if (system->has_serial_number()) device.serial_number = system->serial_number();
  device.oem = record.oem;
  if (system->has_uuid()) {
    device.uuid = system->uuid();
  } else if (system->has_serial_number()) {
    device.uuid = util::UUIDv5URL(system->serial_number());
  }

  if (absl::Status stored =
          sched::Offload([&] { return deps_.redfish_computer_systems->Upsert(record); });
      !stored.ok()) {
    logger_.Error("Failed storing latest Redfish ComputerSystem record",
                  {{"error", stored}, {"device", device.id}});
  }

  bool joined = false;
  if (const nlohmann::json* vendor = bitscope::VendorSection(record); vendor != nullptr) {
    if (!device.chassis_id.empty()) {
      absl::Status refreshed = sched::Offload([&]() -> absl::Status {
        absl::StatusOr<model::Chassis> chassis = deps_.chasses.FindByID(device.chassis_id);
        if (!chassis.ok()) return chassis.status();
        if (chassis->type != kBladeChassisType) return absl::OkStatus();
        RefreshBladeSection(*deps_.bit_scope, record, *chassis);
        return deps_.chasses.Update(*chassis);
      });
      if (!refreshed.ok()) return refreshed;
    } else if (vendor->contains("blade")) {
      if (absl::Status assigned = findOrCreateBitScopeChassis(device, record); !assigned.ok()) {
        logger_.Error("Failed auto-assigning a BitScope blade chassis", {{"error", assigned}});
        device.chassis_id.clear();
      } else {
        joined = !device.chassis_id.empty();
      }
    }
  }

  return sched::Offload([&]() -> absl::Status {
    absl::Status written = deps_.devices.UpdateFields(device, keys);
    if (!written.ok() || !joined) return written;
    // Joining a chassis needs the store's reference upkeep (the chassis's device list, its
    // owners copied in), which only the whole-record write does: on the device as stored now.
    absl::StatusOr<model::Device> current = deps_.devices.FindByID(device.id);
    if (!current.ok()) return current.status();
    current->chassis_id = device.chassis_id;
    return deps_.devices.Update(*current);
  });
}

}  // namespace vornal::agentgrpcserver
