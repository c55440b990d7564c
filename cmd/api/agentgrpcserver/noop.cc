#include "cmd/api/agentgrpcserver/agent_grpc_server.h"

namespace vornal::agentgrpcserver {

// Answers without a store, Redis or the online mark, so that it shows the service is up even
// while its back ends are not.
absl::StatusOr<agent::v1::AckResponse> AgentGrpcServer::Noop(grpc::CallContext&,
                                                             const agent::v1::NoopRequest&) {
  logger_.Trace("Noop()");
  return agent::v1::AckResponse();
}

}  // namespace vornal::agentgrpcserver
