/*
 * Gives the agent and Flight fakes their bodies, which ignore their arguments and return a fixed
 * result at once. Except for the agent's Noop, they all go through one helper that puts the
 * operation's name into the error. The fakes keep no state here, so calls do not affect each other
 * and need no order.
 */
#include "tests/grpc/fake_services.h"

namespace vornal::grpctest {
namespace {
// Builds the error message from the operation's name, so GetConfig yields "fake: GetConfig" and a
// test can tell which method was reached.
absl::Status Unimplemented(const char* name) {
  return absl::UnimplementedError(std::string("fake: ") + name);
}
}  // namespace

namespace agent_v1 = agent::v1;
namespace flight = arrow::flight::protocol;

absl::StatusOr<agent_v1::CheckResponse> FakeAgentServer::Check(grpc::CallContext&,
                                                               const agent_v1::CheckRequest&) {
  // The status converts to the StatusOr return type, which works only because it is an error; a
  // StatusOr must not be built from an OK status.
  return Unimplemented("Check");
}
absl::StatusOr<agent_v1::Config> FakeAgentServer::GetConfig(grpc::CallContext&,
                                                            const agent_v1::GetConfigRequest&) {
  return Unimplemented("GetConfig");
}
// A streaming operation returns a plain status, as its responses would go through the stream
// object. Nothing is written to it here.
absl::Status FakeAgentServer::GetConfigStream(const agent_v1::CheckRequest&,
                                              agent_v1::Agent_GetConfigStreamServer&) {
  return Unimplemented("GetConfigStream");
}
absl::StatusOr<agent_v1::GetFileContentsResponse> FakeAgentServer::GetFileContents(
    grpc::CallContext&, const agent_v1::GetFileContentsRequest&) {
  return Unimplemented("GetFileContents");
}
absl::StatusOr<agent_v1::GetFileInfoResponse> FakeAgentServer::GetFileInfo(
    grpc::CallContext&, const agent_v1::GetFileInfoRequest&) {
  return Unimplemented("GetFileInfo");
}
// Succeeds with a default-constructed response. Unlike the Noop of FakeUserServer, it does not
// count its calls.
absl::StatusOr<agent_v1::AckResponse> FakeAgentServer::Noop(grpc::CallContext&,
                                                            const agent_v1::NoopRequest&) {
  return agent_v1::AckResponse();
}
absl::StatusOr<agent_v1::StartupResponse> FakeAgentServer::Startup(
    grpc::CallContext&, const agent_v1::StartupRequest&) {
  return Unimplemented("Startup");
}
absl::StatusOr<agent_v1::AckResponse> FakeAgentServer::StoreMetrics(
    grpc::CallContext&, const agent_v1::StoreMetricsRequest&) {
  return Unimplemented("StoreMetrics");
}
absl::StatusOr<agent_v1::StoreRedfishComputerSystemResponse>
FakeAgentServer::StoreRedfishComputerSystem(grpc::CallContext&,
                                            const agent_v1::StoreRedfishComputerSystemRequest&) {
  return Unimplemented("StoreRedfishComputerSystem");
}
// Returns without reading from or writing to the stream, so a client gets the error whatever it
// sends.
absl::Status FakeAgentServer::Tunnel(agent_v1::Agent_TunnelServer&) {
  return Unimplemented("Tunnel");
}
absl::StatusOr<agent_v1::AckResponse> FakeAgentServer::UpdateAgentAction(
    grpc::CallContext&, const agent_v1::UpdateAgentActionRequest&) {
  return Unimplemented("UpdateAgentAction");
}

absl::Status FakeFlightServer::Handshake(flight::FlightService_HandshakeServer&) {
  return Unimplemented("Handshake");
}
// Criteria needs no prefix because parameters are looked up in the class, where the alias is
// declared.
absl::Status FakeFlightServer::ListFlights(const Criteria&,
                                           flight::FlightService_ListFlightsServer&) {
  return Unimplemented("ListFlights");
}
// The return type stands before the class name, so it is outside the class scope and needs the
// flight prefix.
absl::StatusOr<flight::FlightInfo> FakeFlightServer::GetFlightInfo(grpc::CallContext&,
                                                                   const FlightDescriptor&) {
  return Unimplemented("GetFlightInfo");
}
absl::StatusOr<flight::SchemaResult> FakeFlightServer::GetSchema(grpc::CallContext&,
                                                                 const FlightDescriptor&) {
  return Unimplemented("GetSchema");
}
// The ticket is not looked at, so any value gives the same error.
absl::Status FakeFlightServer::DoGet(const flight::Ticket&, flight::FlightService_DoGetServer&) {
  return Unimplemented("DoGet");
}
absl::Status FakeFlightServer::DoPut(flight::FlightService_DoPutServer&) {
  return Unimplemented("DoPut");
}
// Both directions of the exchange stay unused; the returned status is the whole outcome.
absl::Status FakeFlightServer::DoExchange(flight::FlightService_DoExchangeServer&) {
  return Unimplemented("DoExchange");
}
absl::Status FakeFlightServer::DoAction(const flight::Action&,
                                        flight::FlightService_DoActionServer&) {
  return Unimplemented("DoAction");
}
// Fails instead of reporting an empty list of actions.
absl::Status FakeFlightServer::ListActions(const flight::Empty&,
                                           flight::FlightService_ListActionsServer&) {
  return Unimplemented("ListActions");
}

}  // namespace vornal::grpctest
