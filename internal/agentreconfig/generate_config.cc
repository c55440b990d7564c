/*
 * Builds the configuration for one device's agent. It starts from the agent's location and the
 * device record, then follows the ids on that record into the fan profile, hat, lambda and service
 * instance stores. Each lambda script is turned into a file, and the configuration refers to it by
 * file id. A failed step ends the build with that step's status, so callers never get a partly
 * filled configuration; the one tolerated failure is a reserving service instance that is not
 * found. The hash is computed last, over the otherwise complete configuration.
 */
#include <string>
#include <utility>
#include <vector>

#include "cmd/api/storage/dao/fan_profiles_dao.h"
#include "cmd/api/storage/dao/hats_dao.h"
#include "cmd/api/storage/dao/lambda_filter.h"
#include "cmd/api/storage/dao/lambdas_dao.h"
#include "cmd/api/storage/dao/service_instances_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/fan_profile.h"
#include "cmd/api/storage/model/hat.h"
#include "cmd/api/storage/model/lambda.h"
#include "cmd/api/storage/model/service_instance.h"
#include "cmd/api/storage/model/well_known_ids.h"
#include "internal/agentlocator/agent_locator.h"
#include "internal/agentreconfig/agent_reconfigurer.h"
#include "pkg/log/logger.h"
#include "pkg/stringarray/stringarray.h"

namespace vornal::agentreconfig {

// just_read selects the lookup: the passed device is handed to the locator only when the flag is
// true and the device has an agent id. In the other cases the agent id alone is used.
absl::StatusOr<model::Config> AgentReconfigurer::GenerateConfig(const model::Device& device,
                                                                bool just_read,
                                                                const log::Logger& logger) const {
  logger.Trace("generateConfig()");
  // A device without an agent is looked up all the same, so that it fails as it cannot be
  // located.
  absl::StatusOr<agentlocator::AgentLocation> location =
      just_read && !device.agent_id.empty() ? locator_.LocateDevice(device)
                                            : locator_.LocateAgent(device.agent_id);
  if (!location.ok()) {
    logger.Error("Failed locating agent", {{"error", location.status()}});
    return location.status();
  }

  model::Config config;
  config.agent_id = device.agent_id;
  // An agent can be located without a chassis; both chassis fields then keep their defaults.
  if (location->chassis.has_value()) {
    config.chassis_id = location->chassis->id;
    config.chassis_type_id = location->chassis->chassis_type_id;
  }
  config.hat_id = device.hat_id;
  config.indicator_led = device.ident_scheme;
  config.subscription_ids = {std::string(model::kDefaultSubscriptionID)};

  // An empty id means no profile is assigned, and config.fan is left untouched. Once an id is set,
  // a missing profile is an error like any other.
  if (!device.fan_profile_id.empty()) {
    absl::StatusOr<model::FanProfile> profile =
        stores_.fan_profiles.FindByID(device.fan_profile_id);
    if (!profile.ok()) {
      logger.Error("Failed looking up fan profile", {{"error", profile.status()}});
      return profile.status();
    }
    model::ConfigFan fan;
    fan.scheme = profile->scheme;
    for (const model::FanProfileThreshold& threshold : profile->thresholds) {
      fan.thresholds.push_back(
          model::ConfigFanThreshold{.speed_pct = threshold.speed_pct, .temp_c = threshold.temp_c});
    }
    config.fan = std::move(fan);
  }

  // The hat id was copied above even if empty; only the type id needs the stored hat.
  if (!device.hat_id.empty()) {
    absl::StatusOr<model::Hat> hat = stores_.hats.FindByID(device.hat_id);
    if (!hat.ok()) {
      logger.Error("Failed looking up hat", {{"error", hat.status()}});
      return hat.status();
    }
    config.hat_type_id = hat->hat_type_id;
  }

  // Selects lambdas by the device they run at. Finding none is fine and leaves both config.lambdas
  // and file_ids empty.
  dao::LambdaFilter run_here;
  run_here.run_at_device_id = device.id;
  absl::StatusOr<std::vector<model::Lambda>> lambdas =
      stores_.lambdas.FindAllWhere(run_here, dao::Projection());
  if (!lambdas.ok()) {
    logger.Error("Failed looking up lambdas", {{"error", lambdas.status()}});
    return lambdas.status();
  }
  std::vector<std::string> file_ids;
  for (const model::Lambda& lambda : *lambdas) {
    absl::StatusOr<model::FileInfo> script =
        GenerateFileFromContents("lambda.lua", lambda.script, logger);
    if (!script.ok()) return script.status();
    config.lambdas.push_back(
        model::ConfigLambda{.id = lambda.id,
                            .script_file_id = script->id,
                            .script_content_type = lambda.script_content_type});
    file_ids.push_back(script->id);
  }

  // A reservation may name an instance that no longer resolves. Not-found therefore just leaves
  // service_instances empty, while other store errors abort, so that an outage is not mistaken for
  // a missing instance.
  if (!device.reserved_by_service_instance_id.empty()) {
    absl::StatusOr<model::ServiceInstance> instance =
        stores_.service_instances.FindByID(device.reserved_by_service_instance_id);
    if (instance.ok()) {
      config.service_instances.push_back(model::ConfigServiceInstance{
          .service_id = instance->service_id,
          .plan_id = instance->plan_id,
          .metadata = instance->metadata,
      });
    } else if (!dao::IsErrNotFound(instance.status())) {
      logger.Error("Failed loading service instance", {{"error", instance.status()}});
      return instance.status();
    }
  }

  // Lambdas can share a script file: two with file id "a" give one "a" here, yet both stay in
  // config.lambdas.
  config.file_ids = stringarray::Unique(stringarray::Delete(file_ids, {""}, true), true);

  // Fields must be set before this point, or the hash would not reflect them.
  absl::StatusOr<model::Bytes> hash = config.ComputeHash();
  if (!hash.ok()) return hash.status();
  config.hash = *std::move(hash);
  return config;
}

}  // namespace vornal::agentreconfig
