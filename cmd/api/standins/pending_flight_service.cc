#include "cmd/api/standins/pending_flight_service.h"

#include <string>

#include "cmd/api/standins/not_implemented.h"
#include "pkg/log/log.h"

namespace vornal::app {
namespace flight = arrow::flight::protocol;

absl::Status PendingFlightService::Handshake(flight::FlightService_HandshakeServer&) {
  return NotImplemented("Handshake");
}
absl::Status PendingFlightService::ListFlights(const flight::Criteria&,
                                               flight::FlightService_ListFlightsServer&) {
  return NotImplemented("ListFlights");
}
absl::StatusOr<flight::FlightInfo> PendingFlightService::GetFlightInfo(
    grpc::CallContext&, const flight::FlightDescriptor&) {
  return NotImplemented("GetFlightInfo");
}
absl::StatusOr<flight::SchemaResult> PendingFlightService::GetSchema(
    grpc::CallContext&, const flight::FlightDescriptor&) {
  return NotImplemented("GetSchema");
}
absl::Status PendingFlightService::DoGet(const flight::Ticket&,
                                         flight::FlightService_DoGetServer&) {
  return NotImplemented("DoGet");
}
absl::Status PendingFlightService::DoPut(flight::FlightService_DoPutServer&) {
  return NotImplemented("DoPut");
}
absl::Status PendingFlightService::DoExchange(flight::FlightService_DoExchangeServer&) {
  return NotImplemented("DoExchange");
}
absl::Status PendingFlightService::DoAction(const flight::Action&,
                                            flight::FlightService_DoActionServer&) {
  return NotImplemented("DoAction");
}
absl::Status PendingFlightService::ListActions(const flight::Empty&,
                                               flight::FlightService_ListActionsServer&) {
  return NotImplemented("ListActions");
}

void PendingFlightService::Shutdown() { log::Trace("ArrowFlightServer:Shutdown()"); }

}  // namespace vornal::app
