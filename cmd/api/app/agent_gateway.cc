/*
 * Wires the agent locator and the agent reconfigurer to the stores they work on. Both functions
 * dereference the store pointers, so each slot they read must be filled before the call. The
 * locator has to be built first, because the reconfigurer takes it as an argument.
 */
#include "cmd/api/app/agent_gateway.h"

namespace vornal::app {

std::unique_ptr<agentlocator::AgentLocator> NewAgentLocator(const Stores& stores) {
  return agentlocator::NewAgentLocator(*stores.chasses_dao, *stores.devices_dao,
                                       *stores.facilities_dao, *stores.groups_dao,
                                       *stores.teams_dao);
}

std::unique_ptr<agentreconfig::AgentReconfigurer> NewAgentReconfigurer(
    const Stores& stores, const agentlocator::AgentLocator& locator, redis::Client& redis) {
  // The struct filled here is the reconfigurer's own Stores, not the type of the parameter; naming
  // the fields keeps stores from being mixed up.
  return agentreconfig::NewAgentReconfigurer(locator,
                                             agentreconfig::AgentReconfigurer::Stores{
                                                 .configs = *stores.configs_dao,
                                                 .devices = *stores.devices_dao,
                                                 .fan_profiles = *stores.fan_profiles_dao,
                                                 .files = *stores.files_dao,
                                                 .hats = *stores.hats_dao,
                                                 .lambdas = *stores.lambdas_dao,
                                                 .service_instances = *stores.service_instances_dao,
                                             },
                                             redis);
}

}  // namespace vornal::app
