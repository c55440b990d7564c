/*
 * Reconfigures a device known only by its identifier: it reads the record, then hands over to the
 * shared Reconfigure path; a failed read comes back in the result's status, with no
 * reconfiguration tried.
 */
#include <string>

#include "cmd/api/storage/dao/devices_dao.h"
#include "internal/agentreconfig/agent_reconfigurer.h"
#include "internal/agentreconfig/package_logger.h"
#include "pkg/log/logger.h"

namespace vornal::agentreconfig {

ReconfigureResult AgentReconfigurer::ReconfigureDeviceByID(const std::string& id) const {
  absl::StatusOr<model::Device> device = stores_.devices.FindByID(id);
  if (!device.ok()) {
    PackageLogger().Error("Failed looking up device", {{"error", device.status()}, {"device", id}});
    ReconfigureResult result;
    result.status = device.status();
    return result;
  }
  return Reconfigure(*device, /*just_read=*/true);
}

}  // namespace vornal::agentreconfig
