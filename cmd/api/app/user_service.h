#ifndef VORNAL_CMD_API_APP_USER_SERVICE_H_
#define VORNAL_CMD_API_APP_USER_SERVICE_H_

#include <memory>

#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/app/stores.h"
#include "cmd/api/usergrpcserver/reconfiguration_queue.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"

namespace vornal::app {

// The user service's components as the composition root hands them over: every store of
// `stores`, the agent service, the reconfigurer, the locators and the optional mailer (null
// when mail is not configured). The Stripe adapter is left null here: the composition root sets
// it from its own slot, the fixtures from their options.
// Shared with the test fixtures so that they wire the service exactly as the process does.
usergrpcserver::Components UserServiceComponents(
    const Stores& stores, agentgrpcserver::AgentGrpcServer& agent_grpc_server,
    const agentreconfig::AgentReconfigurer& agent_reconfigurer,
    const chassislocator::ChassisLocator& chassis_locator,
    const devicelocator::DeviceLocator& device_locator, email::Mailer* mailer,
    redis::Client& redis_client);

// The reconfiguration queue bound to `reconfigurer`: each entry reconfigures its device by
// identifier from the stored record; results are the reconfigurer's to log.
std::unique_ptr<usergrpcserver::ReconfigurationQueue> NewReconfigurationQueue(
    const agentreconfig::AgentReconfigurer& reconfigurer);

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_APP_USER_SERVICE_H_
