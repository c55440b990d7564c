/*
 * Turns a stored configuration into the message an agent receives. configToPB copies most parts as
 * they are stored, but reads each subscription from its store, because the configuration holds
 * just the ids. Optional parts are set when the model has them, so that a reader can tell an
 * absent fan or LED from a default one. Scheme and LED names become enum values by parsing, with a
 * fixed fallback for unknown names.
 */
#include <string>

#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/storage/dao/subscriptions_dao.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/model/subscription.h"
#include "vornal/redfish/v1/enums.pb.h"

namespace vornal::agentgrpcserver {
namespace agent_v1 = agent::v1;
namespace {

// The fan part of a configuration; `source_promql` stays empty unless the caller sets it.
void FanToPB(const model::ConfigFan& fan, agent_v1::Fan& out) {
  agent_v1::FanScheme scheme = agent_v1::FAN_OFF;
  // Stored names lack the enum's prefix: THRESHOLDS is parsed as FAN_THRESHOLDS, while an unknown
  // WHIRL fails to parse and becomes FAN_OFF.
  if (!agent_v1::FanScheme_Parse("FAN_" + fan.scheme, &scheme)) scheme = agent_v1::FAN_OFF;
  out.set_scheme(scheme);
  for (const model::ConfigFanThreshold& threshold : fan.thresholds) {
    agent_v1::FanThreshold* t = out.add_thresholds();
    t->set_temp_c(threshold.temp_c);
    t->set_speed_pct(threshold.speed_pct);
  }
}

}  // namespace

absl::StatusOr<agent_v1::Config> AgentGrpcServer::configToPB(const model::Config& config) const {
  agent_v1::Config out;
  out.set_id(config.id);
  out.set_agent_id(config.agent_id);
  out.set_chassis_id(config.chassis_id);
  out.set_chassis_type_id(config.chassis_type_id);
  for (const std::string& id : config.subscription_ids) {
    const absl::StatusOr<model::Subscription> subscription = deps_.subscriptions.FindByID(id);
    if (!subscription.ok()) {
      logger_.Error("Failed looking up subscription", {{"error", subscription.status()}});
      // One subscription that cannot be read fails the whole conversion, so an agent does not get
      // a configuration that quietly lacks it.
      return subscription.status();
    }
    agent_v1::Subscription* s = out.add_subscriptions();
    s->set_id(subscription->id);
    s->set_metric_family_regex(subscription->metric_family_regex);
    s->set_capture_interval_ms(subscription->capture_interval_millis);
  }
  out.set_hat_id(config.hat_id);
  out.set_hat_type_id(config.hat_type_id);
  // mutable_fan() marks the field present even if nothing is written to it, hence the check first.
  if (config.fan.has_value()) FanToPB(*config.fan, *out.mutable_fan());
  for (const std::string& id : config.file_ids) out.add_file_ids(id);
  for (const model::ConfigServiceInstance& instance : config.service_instances) {
    agent_v1::ServiceInstance* s = out.add_service_instances();
    s->set_service_id(instance.service_id);
    s->set_plan_id(instance.plan_id);
    for (const auto& [key, value] : instance.metadata) (*s->mutable_metadata())[key] = value;
  }
  for (const model::ConfigBundle& bundle : config.bundles) {
    agent_v1::Bundle* b = out.add_bundles();
    b->set_name(bundle.name);
    for (const std::string& dependency : bundle.package_dependencies) {
      b->add_package_dependencies(dependency);
    }
    for (const auto& [file_id, deploy] : bundle.file_deploys) {
      // Indexing the map field creates the entry for this file id, which the lines below fill in
      // place.
      agent_v1::FileDeploy& d = (*b->mutable_file_deploys())[file_id];
      d.set_dest_path(deploy.dest_path);
      for (const std::string& dir : deploy.exclude_dirs) d.add_exclude_dirs(dir);
      d.set_size(deploy.size);
      d.set_unarchive(deploy.unarchive);
      d.set_unix_file_mode(deploy.unix_file_mode);
    }
  }
  for (const model::ConfigSystemdService& service : config.systemd_services) {
    agent_v1::SystemdService* s = out.add_systemd_services();
    s->set_name(service.name);
    s->set_service_file_id(service.service_file_id);
    s->set_started(service.started);
  }
  if (config.chassis_fan.has_value()) {
    FanToPB(*config.chassis_fan, *out.mutable_chassis_fan());
    // The chassis fan carries its source to the agent; the source of config.fan is dropped.
    out.mutable_chassis_fan()->set_source_promql(config.chassis_fan->source);
  }
  if (config.indicator_led.has_value()) {
    redfish::v1::IndicatorLED led = redfish::v1::ILED_Blinking;
    // Lit becomes ILED_Lit. An unknown name such as Strobe is sent as ILED_Blinking rather than
    // left unset.
    if (!redfish::v1::IndicatorLED_Parse("ILED_" + *config.indicator_led, &led)) {
      led = redfish::v1::ILED_Blinking;
    }
    out.set_indicator_led(led);
  }
  for (const model::ConfigLambda& lambda : config.lambdas) {
    agent_v1::Lambda* l = out.add_lambdas();
    l->set_id(lambda.id);
    l->set_script_file_id(lambda.script_file_id);
    l->set_script_content_type(lambda.script_content_type);
  }
  return out;
}

}  // namespace vornal::agentgrpcserver
