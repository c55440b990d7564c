#ifndef VORNAL_INTERNAL_AGENTRECONFIG_AGENT_RECONFIGURER_H_
#define VORNAL_INTERNAL_AGENTRECONFIG_AGENT_RECONFIGURER_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/file_info.h"

namespace vornal::dao {
class ConfigsDAO;
class DevicesDAO;
class FanProfilesDAO;
class FilesDAO;
class HatsDAO;
class LambdasDAO;
class ServiceInstancesDAO;
}  // namespace vornal::dao

namespace vornal::redis {
class Client;
}  // namespace vornal::redis

namespace vornal::log {
class Logger;
}  // namespace vornal::log

namespace vornal::agentlocator {
class AgentLocator;
}  // namespace vornal::agentlocator

namespace vornal::agentreconfig {

// What one reconfiguration did. `config` is the configuration the device now names (absent when
// none could be found or made); `device` is the device as stored afterwards (or the caller's copy
// when it could not be read back). `status` is the first failure; the other fields still tell what
// was done before it.
struct ReconfigureResult {
  bool changed = false;
  std::optional<model::Config> config;
  std::optional<model::Device> device;
  absl::Status status;
};

// Derives each device's desired agent configuration from the records around it, stores it once
// per content hash, points the device at it and tells the device's agent through its tunnel
// outbox channel. Holds only references: shared by every task without a lock.
class AgentReconfigurer {
 public:
  struct Stores {
    dao::ConfigsDAO& configs;
    dao::DevicesDAO& devices;
    dao::FanProfilesDAO& fan_profiles;
    dao::FilesDAO& files;
    dao::HatsDAO& hats;
    dao::LambdasDAO& lambdas;
    dao::ServiceInstancesDAO& service_instances;
  };

  AgentReconfigurer(const agentlocator::AgentLocator& locator, Stores stores, redis::Client& redis);

  // Works on a copy of `device`. A device that carries a deletion time is not reconfigured
  // (ErrNotFound).
  ReconfigureResult ReconfigureDevice(const model::Device& device) const;
  // ErrNotFound() when no device has that identifier.
  ReconfigureResult ReconfigureDeviceByID(const std::string& id) const;

 private:
  // `just_read`: the device was read by its identifier within this call, so that it stands
  // for its own location instead of being looked up again by its agent.
  ReconfigureResult Reconfigure(const model::Device& device, bool just_read) const;
  absl::StatusOr<model::Config> GenerateConfig(const model::Device& device, bool just_read,
                                               const log::Logger& logger) const;
  absl::StatusOr<model::FileInfo> GenerateFileFromContents(const std::string& name,
                                                           std::string_view contents,
                                                           const log::Logger& logger) const;

  const agentlocator::AgentLocator& locator_;
  const Stores stores_;
  redis::Client& redis_;
};

std::unique_ptr<AgentReconfigurer> NewAgentReconfigurer(const agentlocator::AgentLocator& locator,
                                                        AgentReconfigurer::Stores stores,
                                                        redis::Client& redis);

}  // namespace vornal::agentreconfig

#endif  // VORNAL_INTERNAL_AGENTRECONFIG_AGENT_RECONFIGURER_H_
