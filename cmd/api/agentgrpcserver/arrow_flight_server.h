#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_ARROW_FLIGHT_SERVER_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_ARROW_FLIGHT_SERVER_H_

#include <memory>

#include "arrow/flight/Flight.vornal.h"

namespace vornal::agentgrpcserver {

class AgentGrpcServer;

// The Arrow Flight service (arrow.flight.protocol.FlightService) for agents that speak it: the
// handshake matches the agent to its device as a start-up does and answers its agent
// identifier; the exchange keeps the agent of its connection online while it streams, and logs
// what it receives. The other seven operations answer Unimplemented "NIY".
//
// A Flight call finds its agent through the transport connection: the handshake records the
// agent under the connection's identifier, and an exchange on that connection renews that
// agent; an exchange on a connection without a recorded agent renews nothing.
//
// Thread-safety: immutable; calls arrive concurrently. REQUIRES: the agent service outlives it.
class ArrowFlightServer : public arrow::flight::protocol::FlightServiceServer {
 public:
  explicit ArrowFlightServer(const AgentGrpcServer& agent_server);

  // Told at shutdown, before the agent service; only leaves its trace line.
  void Shutdown();

  absl::Status Handshake(arrow::flight::protocol::FlightService_HandshakeServer& stream) override;
  absl::Status ListFlights(
      const arrow::flight::protocol::Criteria& request,
      arrow::flight::protocol::FlightService_ListFlightsServer& stream) override;
  absl::StatusOr<arrow::flight::protocol::FlightInfo> GetFlightInfo(
      grpc::CallContext& ctx, const arrow::flight::protocol::FlightDescriptor& request) override;
  absl::StatusOr<arrow::flight::protocol::SchemaResult> GetSchema(
      grpc::CallContext& ctx, const arrow::flight::protocol::FlightDescriptor& request) override;
  absl::Status DoGet(const arrow::flight::protocol::Ticket& request,
                     arrow::flight::protocol::FlightService_DoGetServer& stream) override;
  absl::Status DoPut(arrow::flight::protocol::FlightService_DoPutServer& stream) override;
  // Runs on a fiber (see sched::Fiber): between messages, and in its pause after each, it parks
  // and holds no thread; the connection's I/O thread wakes it when a message came, the timer
  // service when the pause is over. Its renewals are periodic work on the pool.
  absl::Status DoExchange(arrow::flight::protocol::FlightService_DoExchangeServer& stream) override;
  absl::Status DoAction(const arrow::flight::protocol::Action& request,
                        arrow::flight::protocol::FlightService_DoActionServer& stream) override;
  absl::Status ListActions(
      const arrow::flight::protocol::Empty& request,
      arrow::flight::protocol::FlightService_ListActionsServer& stream) override;

 private:
  const AgentGrpcServer& agent_server_;
};

std::unique_ptr<ArrowFlightServer> NewArrowFlightServer(const AgentGrpcServer& agent_server);

}  // namespace vornal::agentgrpcserver

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_ARROW_FLIGHT_SERVER_H_
