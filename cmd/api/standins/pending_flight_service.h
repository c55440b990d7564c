#ifndef VORNAL_CMD_API_STANDINS_PENDING_FLIGHT_SERVICE_H_
#define VORNAL_CMD_API_STANDINS_PENDING_FLIGHT_SERVICE_H_

#include "arrow/flight/Flight.vornal.h"

namespace vornal::app {

// What the process serves as arrow.flight.protocol.FlightService until the Flight service is
// built: every operation answers Unimplemented.
//
// Thread-safety: stateless; calls may arrive concurrently.
class PendingFlightService : public arrow::flight::protocol::FlightServiceServer {
 public:
  // Told at shutdown, before the agent service: there is nothing to stop yet, so it only
  // leaves its trace line.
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
  absl::Status DoExchange(arrow::flight::protocol::FlightService_DoExchangeServer& stream) override;
  absl::Status DoAction(const arrow::flight::protocol::Action& request,
                        arrow::flight::protocol::FlightService_DoActionServer& stream) override;
  absl::Status ListActions(
      const arrow::flight::protocol::Empty& request,
      arrow::flight::protocol::FlightService_ListActionsServer& stream) override;
};

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_STANDINS_PENDING_FLIGHT_SERVICE_H_
