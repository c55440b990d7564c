#include "cmd/api/agentgrpcserver/arrow_flight_server.h"

#include "pkg/log/log.h"

namespace vornal::agentgrpcserver {
namespace flight = arrow::flight::protocol;
namespace {

// The answer of the operations that agents do not use; the request is never read.
absl::Status NotImplementedHere(const char* entry_line) {
  log::Trace(entry_line);
  return absl::UnimplementedError("NIY");
}

}  // namespace

ArrowFlightServer::ArrowFlightServer(const AgentGrpcServer& agent_server)
    : agent_server_(agent_server) {}

std::unique_ptr<ArrowFlightServer> NewArrowFlightServer(const AgentGrpcServer& agent_server) {
  return std::make_unique<ArrowFlightServer>(agent_server);
}

void ArrowFlightServer::Shutdown() { log::Trace("ArrowFlightServer:Shutdown()"); }

absl::Status ArrowFlightServer::ListFlights(const flight::Criteria&,
                                            flight::FlightService_ListFlightsServer&) {
  return NotImplementedHere("ArrowFlightServer:ListFlights()");
}

absl::StatusOr<flight::FlightInfo> ArrowFlightServer::GetFlightInfo(
    grpc::CallContext&, const flight::FlightDescriptor&) {
  return NotImplementedHere("ArrowFlightServer:GetFlightInfo()");
}

absl::StatusOr<flight::SchemaResult> ArrowFlightServer::GetSchema(grpc::CallContext&,
                                                                  const flight::FlightDescriptor&) {
  return NotImplementedHere("ArrowFlightServer:GetSchema()");
}

absl::Status ArrowFlightServer::DoGet(const flight::Ticket&, flight::FlightService_DoGetServer&) {
  return NotImplementedHere("ArrowFlightServer:DoGet()");
}

absl::Status ArrowFlightServer::DoPut(flight::FlightService_DoPutServer&) {
  return NotImplementedHere("ArrowFlightServer:DoPut()");
}

absl::Status ArrowFlightServer::DoAction(const flight::Action&,
                                         flight::FlightService_DoActionServer&) {
  return NotImplementedHere("ArrowFlightServer:DoAction()");
}

absl::Status ArrowFlightServer::ListActions(const flight::Empty&,
                                            flight::FlightService_ListActionsServer&) {
  return NotImplementedHere("ArrowFlightServer:ListActions()");
}

}  // namespace vornal::agentgrpcserver
