#ifndef VORNAL_CMD_API_APP_AGENT_GATEWAY_H_
#define VORNAL_CMD_API_APP_AGENT_GATEWAY_H_

#include <memory>

#include "cmd/api/app/stores.h"
#include "internal/agentlocator/agent_locator.h"
#include "internal/agentreconfig/agent_reconfigurer.h"

namespace vornal::app {

// The agent locator and the reconfigurer over the stores of `stores`, as the composition root
// builds them. Shared with the test fixtures so that they wire the gateway as the process does.
std::unique_ptr<agentlocator::AgentLocator> NewAgentLocator(const Stores& stores);
std::unique_ptr<agentreconfig::AgentReconfigurer> NewAgentReconfigurer(
    const Stores& stores, const agentlocator::AgentLocator& locator, redis::Client& redis);

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_APP_AGENT_GATEWAY_H_
