#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/agent_ids.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/device.h"
#include "internal/agentreconfig/agent_reconfigurer.h"
#include "pkg/log/cut.h"
#include "pkg/stringarray/stringarray.h"
#include "pkg/util/arch.h"
#include "pkg/util/status_macros.h"

namespace vornal::agentgrpcserver {
namespace {

// The address an agent sends for an interface without one; never a device's.
constexpr char kNoMacAddr[] = "00:00:00:00:00:00";

// The longest host name a system may have (a DNS name's limit). The name is stored twice on a
// new device (its name and last host name), so a call must not make it large.
constexpr std::size_t kMaxHostnameBytes = 255;
// The longest MAC address, interface name or IP address text: far above any machine's. How
// many of them a call sends is bounded by its message's bytes alone, since a container host has
// an interface for every container.
constexpr std::size_t kMaxAddressBytes = 255;

absl::Status CheckStartupSizes(const agent::v1::StartupRequest& request) {
  if (request.hostname().size() > kMaxHostnameBytes) {
    return absl::InvalidArgumentError(
        absl::StrCat("hostname is longer than ", kMaxHostnameBytes, " bytes"));
  }
  bool too_long = false;
  for (const std::string& mac : request.mac_addrs()) too_long |= mac.size() > kMaxAddressBytes;
  for (const std::string& ip : request.ip_addrs()) too_long |= ip.size() > kMaxAddressBytes;
  for (const auto& [interface, mac] : request.mac_addr_by_interface()) {
    too_long |= interface.size() > kMaxAddressBytes || mac.size() > kMaxAddressBytes;
  }
  if (too_long) {
    return absl::InvalidArgumentError(
        absl::StrCat("an address or interface name is longer than ", kMaxAddressBytes, " bytes"));
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<model::Device> AgentGrpcServer::FindOrCreateDeviceOnStartup(
    const std::string& user_id, const agent::v1::StartupRequest& request) const {
  logger_.Trace("FindOrCreateDeviceOnStartup()");
  RETURN_IF_ERROR(CheckStartupSizes(request));

  // An agent that names its identifier gets its device as it is, configured or not.
  if (!request.agent_id().empty()) {
    absl::StatusOr<model::Device> known = deps_.devices.FindByAgentID(request.agent_id());
    if (known.ok()) {
      if (absl::Status allowed = CheckMayActForDevice(user_id, *known); !allowed.ok()) {
        return allowed;
      }
      return known;
    }
    if (!dao::IsErrNotFound(known.status())) {
      logger_.Error("Failed looking up device by agent ID", {{"error", known.status()}});
      return absl::InternalError(known.status().message());
    }
  }

  const std::vector<std::string> mac_addrs(request.mac_addrs().begin(), request.mac_addrs().end());
  absl::StatusOr<model::Device> device = deps_.devices.FindByMacAddr(mac_addrs);
  if (device.ok()) {
    if (absl::Status allowed = CheckMayActForDevice(user_id, *device); !allowed.ok()) {
      return allowed;
    }
    logger_.Debug("Found device matching mac addrs",
                  {{"agent", device->agent_id}, {"device", device->id}});
    // A device registered by a user has no agent yet; without one its configuration cannot be
    // made (the locator finds devices by agent) and no mark could be renewed for it. One
    // conditional write, so that concurrent start-ups agree on the identifier.
    if (device->agent_id.empty()) {
      absl::StatusOr<model::Device> given =
          deps_.devices.SetAgentIDIfUnset(device->id, NewAgentID());
      if (!given.ok()) {
        logger_.Error("Failed giving device matched by mac addrs an agent id",
                      {{"error", given.status()}, {"device", device->id}});
        return absl::InternalError(given.status().message());
      }
      device = *std::move(given);
      logger_.Info("Gave device matched by mac addrs a new agent id",
                   {{"agent", device->agent_id}, {"device", device->id}});
    }
  } else if (dao::IsErrNotFound(device.status())) {
    model::Device created;
    created.agent_id = NewAgentID();
    created.created_by_user_id = user_id;
    created.deb_host_arch = util::RustArchToDebHostArch(request.rust_arch());
    created.last_hostname = request.hostname();
    created.last_ip_addr = request.ip_addrs().empty() ? std::string() : request.ip_addrs(0);
    for (const auto& [interface, mac] : request.mac_addr_by_interface()) {
      created.mac_addr_by_interface[interface] = mac;
    }
    created.mac_addrs = stringarray::Delete(mac_addrs, {kNoMacAddr}, /*preserve_order=*/true);
    created.name = request.hostname();
    if (absl::Status stored = deps_.devices.Create(created); !stored.ok()) {
      logger_.Error("Failed creating device for new MAC addr", {{"error", stored}});
      return absl::InternalError(stored.message());
    }
    logger_.Info(
        absl::StrCat("Created device for ", log::Cut(request.hostname()), " with MAC addrs [",
                     log::Cut(absl::StrJoin(created.mac_addrs, " ")), "]"),
        {{"agent", created.agent_id}, {"device", created.id}});
    device = std::move(created);
  } else {
    logger_.Error("Failed looking up device by mac addrs", {{"error", device.status()}});
    return absl::InternalError(device.status().message());
  }

  if (!device->config_id.empty()) return device;
  agentreconfig::ReconfigureResult result = deps_.agent_reconfigurer.ReconfigureDevice(*device);
  if (!result.status.ok()) {
    logger_.Error("Failed reconfiguring agent", {{"error", result.status}});
    return absl::InternalError(result.status.message());
  }
  if (!result.device.has_value()) {
    const absl::Status missing = absl::InternalError("reconfigured device not answered");
    logger_.Error("Failed reconfiguring agent", {{"error", missing}});
    return missing;
  }
  return *std::move(result.device);
}

}  // namespace vornal::agentgrpcserver
