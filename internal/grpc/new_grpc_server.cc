#include "internal/grpc/new_grpc_server.h"

#include <utility>

#include "arrow/flight/Flight.vornal.h"
#include "internal/budget/held_bytes.h"
#include "internal/grpc/reflection_service.h"
#include "internal/http/router.h"
#include "pkg/log/log.h"
#include "vornal/agent/v1/agent_service.vornal.h"
#include "vornal/user/v1/user_service.vornal.h"

namespace vornal::grpc {
namespace {

// The server together with the reflection service that lists it.
class ApiGrpcServer : public GrpcServer {
 public:
  ApiGrpcServer(Options options, sched::TimerService& timers)
      : GrpcServer(std::move(options), timers), reflection_(*this) {}
  ServerReflectionService& reflection() { return reflection_; }

 private:
  ServerReflectionService reflection_;
};

}  // namespace

std::unique_ptr<GrpcServer> newGrpcServer(
    UnaryServerInterceptor unary, StreamServerInterceptor stream,
    agent::v1::AgentServer& agentGrpcServer, user::v1::UserServer& userGrpcServer,
    arrow::flight::protocol::FlightServiceServer& arrowFlightServer, http::Router& router,
    sched::TimerService& timers, absl::Duration first_message_timeout) {
  // Without the interceptors every method would run unchecked.
  if (!unary || !stream) {
    log::Fatal("grpc: the gRPC server needs both authorization interceptors");
  }
  GrpcServer::Options options;
  options.first_message_timeout = first_message_timeout;
  options.held_bytes = &budget::HeldBytes::Process();
  options.unary_interceptor = std::move(unary);
  options.stream_interceptor = std::move(stream);
  auto server = std::make_unique<ApiGrpcServer>(std::move(options), timers);

  agent::v1::RegisterAgentServer(*server, &agentGrpcServer);
  user::v1::RegisterUserServer(*server, &userGrpcServer);
  arrow::flight::protocol::RegisterFlightServiceServer(*server, &arrowFlightServer);
  ::grpc::reflection::v1alpha::RegisterServerReflectionServer(*server, &server->reflection());

  const http::Handler handler = server->AsHandler();
  // The agents' streams wait far more than they work: they run on fibers, holding a thread
  // only while an event of theirs is served. Their routes come before the services' prefixes.
  for (const char* path :
       {"/vornal.agent.v1.Agent/Tunnel", "/vornal.agent.v1.Agent/GetConfigStream",
        "/arrow.flight.protocol.FlightService/DoExchange"}) {
    router.Handle(path, handler).LongLived();
  }
  router.HandlePrefix("/vornal.agent.v1.Agent", handler);
  router.HandlePrefix("/vornal.user.v1.User", handler);
  router.HandlePrefix("/arrow.flight.protocol.FlightService", handler);
  router.HandlePrefix("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", handler);
  return server;
}

}  // namespace vornal::grpc
