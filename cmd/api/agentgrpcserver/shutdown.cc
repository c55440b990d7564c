/*
 * Shutdown writes one trace line and does nothing else itself.
 */
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"

namespace vornal::agentgrpcserver {

void AgentGrpcServer::Shutdown() { logger_.Trace("Shutdown()"); }

}  // namespace vornal::agentgrpcserver
