#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/redis/client.h"
#include "internal/agentreconfig/agent_reconfigurer.h"
#include "internal/agentreconfig/package_logger.h"
#include "internal/generated/vornal/agent/v1/tunnel_json.h"
#include "pkg/log/logger.h"
#include "vornal/agent/v1/tunnel.pb.h"

namespace vornal::agentreconfig {
namespace {

// Tells the device's agent, through the tunnel outbox channel that the server process holding
// its tunnel subscribes to, which configuration it is to fetch. Nothing is kept for an agent
// whose tunnel no process holds. Failures are logged only: the device already names its new
// configuration, which the agent also finds when it next asks.
void PublishConfigChanged(redis::Client& redis, const model::Device& device,
                          const log::Logger& logger) {
  agent::v1::TunnelServerToAgent envelope;
  envelope.mutable_config_changed_event()->set_config_id(device.config_id);
  absl::StatusOr<std::string> json = agent::v1::TunnelEnvelopeToJson(envelope);
  if (!json.ok()) {
    logger.Error("Failed marshalling server-to-agent config changed event tunnel message to json",
                 {{"error", json.status()}});
    return;
  }
  const std::string channel = "a:tunnelOutbox:" + device.agent_id;
  if (absl::StatusOr<int64_t> published = redis.Publish(channel, *json); !published.ok()) {
    logger.Error("Failed publishing server-to-agent config changed event to Redis",
                 {{"error", published.status()}});
  }
}

}  // namespace

ReconfigureResult AgentReconfigurer::ReconfigureDevice(const model::Device& given) const {
  return Reconfigure(given, /*just_read=*/false);
}

ReconfigureResult AgentReconfigurer::Reconfigure(const model::Device& given, bool just_read) const {
  model::Device device = given;
  const log::Logger logger =
      PackageLogger().WithFields({{"agent", device.agent_id}, {"device", device.id}});
  logger.Trace("Reconfigure()");

  ReconfigureResult result;
  // Answers what was done so far, with the copy as it stands.
  const auto finish = [&result, &device](absl::Status status) {
    result.device = std::move(device);
    result.status = std::move(status);
    return std::move(result);
  };

  if (device.deleted_at.has_value()) {
    logger.Debug("Not reconfiguring deleted device");
    return finish(dao::ErrNotFound());
  }

  std::optional<model::Config> current;
  if (!device.config_id.empty()) {
    absl::StatusOr<model::Config> found = stores_.configs.FindByID(device.config_id);
    if (found.ok()) {
      current = *std::move(found);
    } else if (!dao::IsErrNotFound(found.status())) {
      logger.Error("Failed looking up current config", {{"error", found.status()}});
      return finish(found.status());
    }
  }

  // Hashed while its identifier is empty and its creation time zero, as every stored
  // configuration was before it was stored; a stored record is never hashed again.
  absl::StatusOr<model::Config> fresh = GenerateConfig(device, just_read, logger);
  if (!fresh.ok()) {
    logger.Error("Failed generating new config for connected agent", {{"error", fresh.status()}});
    return finish(fresh.status());
  }
  if (!current.has_value()) {
    logger.Debug("Agent needs initial config");
  } else if (current->hash != fresh->hash) {
    logger.Debug("Agent needs reconfig because config hash has changed");
  } else {
    logger.Debug("Agent does not need reconfig");
    return finish(absl::OkStatus());
  }
  result.changed = true;

  // Only the reference is written, so that a change of the device that another request
  // stored after the caller read it is kept; the store answers the record as written.
  model::Config config;
  std::string_view update_failure;
  absl::StatusOr<model::Config> existing = stores_.configs.FindByHash(fresh->hash);
  if (existing.ok()) {
    config = *std::move(existing);
    update_failure = "Failed updating agent with reference to new config";
  } else if (dao::IsErrNotFound(existing.status())) {
    config = *std::move(fresh);
    if (absl::Status created = stores_.configs.Create(config); !created.ok()) {
      logger.Error("Failed saving newly generated agent config", {{"error", created}});
      return finish(created);
    }
    update_failure = "Failed updating device with reference to new config";
  } else {
    logger.Error("Failed checking for existing config", {{"error", existing.status()}});
    return finish(existing.status());
  }
  device.config_id = config.id;
  absl::StatusOr<model::Device> refreshed = dao::ErrNotFound();
  if (absl::Status updated = stores_.devices.UpdateConfigAndRead(device, refreshed);
      !updated.ok()) {
    logger.Error(update_failure, {{"error", updated}});
    return finish(updated);
  }

  absl::Status refreshed_status;
  if (refreshed.ok()) {
    device = *std::move(refreshed);
  } else {
    logger.Error("Failed refreshing device", {{"error", refreshed.status()}});
    refreshed_status = refreshed.status();
  }

  PublishConfigChanged(redis_, device, logger);
  result.config = std::move(config);
  return finish(std::move(refreshed_status));
}

}  // namespace vornal::agentreconfig
