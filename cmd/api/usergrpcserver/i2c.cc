// I2C discovery: a device's agent lists its machine's I2C buses and the components answering
// on one bus, asked through the tunnel.

#include <string>

#include "absl/status/status.h"
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/tunnel_errors.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

// The agent's reply to `envelope`, which must carry the `expected` payload: the agent's status
// and every relay failure as TunnelSendRecv gives them, any other payload (an `error` with code
// OK too) Unknown "Unexpected reply from agent"; each failure logged as `failed_text`.
absl::StatusOr<agent::v1::TunnelAgentToServer> AskAgentForI2C(
    const agentgrpcserver::AgentGrpcServer& agents, const log::Logger& logger,
    const std::string& agent_id, agent::v1::TunnelServerToAgent& envelope,
    agent::v1::TunnelAgentToServer::MessageTypeCase expected, std::string_view failed_text) {
  agent::v1::TunnelAgentToServer reply;
  absl::Status status = agents.TunnelSendRecv(agent_id, envelope, reply);
  if (status.ok() && reply.message_type_case() != expected) {
    status = absl::UnknownError("Unexpected reply from agent");
  }
  if (!status.ok()) {
    logger.Error(failed_text, {{"error", status}});
    return status;
  }
  return reply;
}

}  // namespace

absl::StatusOr<user::v1::I2cFindBussesResponse> UserGrpcServer::I2cFindBusses(
    grpc::CallContext& ctx, const user::v1::I2cFindBussesRequest& request) {
  return I2CFindBusses(ctx, request);
}

absl::StatusOr<user::v1::I2cFindComponentsResponse> UserGrpcServer::I2cFindComponents(
    grpc::CallContext& ctx, const user::v1::I2cFindComponentsRequest& request) {
  return I2CFindComponents(ctx, request);
}

absl::StatusOr<user::v1::I2cFindBussesResponse> UserGrpcServer::I2CFindBusses(
    grpc::CallContext& ctx, const user::v1::I2cFindBussesRequest& request) {
  LogEntry(logger_, "I2CFindBusses", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(const model::Device device,
                   FindWritableDevice(caller, request.device_id(), "Failed checking access"));
  agent::v1::TunnelServerToAgent envelope;
  envelope.mutable_i2c_find_busses_request();
  ASSIGN_OR_RETURN(
      const agent::v1::TunnelAgentToServer reply,
      AskAgentForI2C(c_.agent_grpc_server, logger_.WithField("device", device.id), device.agent_id,
                     envelope, agent::v1::TunnelAgentToServer::kI2CFindBussesResponse,
                     "Failed requesting list of I\u00B2C busses"));
  user::v1::I2cFindBussesResponse response;
  *response.mutable_adapters() = reply.i2c_find_busses_response().adapters();
  return response;
}

absl::StatusOr<user::v1::I2cFindComponentsResponse> UserGrpcServer::I2CFindComponents(
    grpc::CallContext& ctx, const user::v1::I2cFindComponentsRequest& request) {
  LogEntry(logger_, "I2CFindComponents", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(const model::Device device,
                   FindWritableDevice(caller, request.device_id(), "Failed checking access"));
  agent::v1::TunnelServerToAgent envelope;
  // The bus goes as asked: what the agent makes of one it lacks comes back as its reply.
  envelope.mutable_i2c_find_components_request()->set_bus(request.bus());
  ASSIGN_OR_RETURN(
      const agent::v1::TunnelAgentToServer reply,
      AskAgentForI2C(c_.agent_grpc_server, logger_.WithField("device", device.id), device.agent_id,
                     envelope, agent::v1::TunnelAgentToServer::kI2CFindComponentsResponse,
                     "Failed requesting list of I\u00B2C components"));
  user::v1::I2cFindComponentsResponse response;
  *response.mutable_addresses() = reply.i2c_find_components_response().addresses();
  return response;
}

}  // namespace vornal::usergrpcserver
