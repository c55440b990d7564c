#ifndef VORNAL_INTERNAL_GRPC_NEW_GRPC_SERVER_H_
#define VORNAL_INTERNAL_GRPC_NEW_GRPC_SERVER_H_

#include <memory>

#include "absl/time/time.h"
#include "internal/grpc/grpc_server.h"
#include "internal/grpc/service_desc.h"

namespace arrow::flight::protocol {
class FlightServiceServer;
}
namespace vornal::agent::v1 {
class AgentServer;
}
namespace vornal::user::v1 {
class UserServer;
}
namespace vornal::http {
class Router;
}  // namespace vornal::http

namespace vornal::sched {
class TimerService;
}  // namespace vornal::sched

namespace vornal::grpc {

// The process's one gRPC server: the agent, user and Flight services and server
// reflection, every method behind `unary` or `stream` (the API-key authorization; see
// AuthorizingUnaryInterceptor), mounted on `router` under the prefix of each service
// (reflection under its one method's path). It has no listener of its own: it serves the
// calls that the HTTP servers' connections carry.
//
// Both interceptors are required: an empty one ends the process (fatal log line), as the
// server would otherwise serve every method unchecked. `first_message_timeout` bounds the
// wait for the request message of unary and server-streaming calls (see GrpcServer).
//
// The services, the router and `timers` (deadlines) must outlive the server; the router is
// still being filled (start-up).
std::unique_ptr<GrpcServer> newGrpcServer(
    UnaryServerInterceptor unary, StreamServerInterceptor stream,
    agent::v1::AgentServer& agentGrpcServer, user::v1::UserServer& userGrpcServer,
    arrow::flight::protocol::FlightServiceServer& arrowFlightServer, http::Router& router,
    sched::TimerService& timers, absl::Duration first_message_timeout = absl::Seconds(10));

}  // namespace vornal::grpc

#endif  // VORNAL_INTERNAL_GRPC_NEW_GRPC_SERVER_H_
