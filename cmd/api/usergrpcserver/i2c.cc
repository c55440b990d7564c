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
  const log::Logger logger = logger_.WithField("device", device.id);
  constexpr std::string_view kFailed = "Failed requesting list of I\u00B2C busses";

  agent::v1::TunnelServerToAgent envelope;
  envelope.mutable_i2c_find_busses_request();
  agent::v1::TunnelAgentToServer reply;
  if (absl::Status status = c_.agent_grpc_server.TunnelSendRecv(device.agent_id, envelope, reply);
      !status.ok()) {
    logger.Error(kFailed, {{"error", status}});
    return status;
  }
  if (!reply.has_i2c_find_busses_response()) {
    const absl::Status unexpected = absl::UnknownError("Unexpected reply from agent");
    logger.Error(kFailed, {{"error", unexpected}});
    return unexpected;
  }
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
  const log::Logger logger = logger_.WithField("device", device.id);
  constexpr std::string_view kFailed = "Failed requesting list of I\u00B2C components";

  agent::v1::TunnelServerToAgent envelope;
  // The bus goes as asked: what the agent makes of one it lacks comes back as its reply.
  envelope.mutable_i2c_find_components_request()->set_bus(request.bus());
  agent::v1::TunnelAgentToServer reply;
  if (absl::Status status = c_.agent_grpc_server.TunnelSendRecv(device.agent_id, envelope, reply);
      !status.ok()) {
    logger.Error(kFailed, {{"error", status}});
    return status;
  }
  if (!reply.has_i2c_find_components_response()) {
    const absl::Status unexpected = absl::UnknownError("Unexpected reply from agent");
    logger.Error(kFailed, {{"error", unexpected}});
    return unexpected;
  }
  user::v1::I2cFindComponentsResponse response;
  *response.mutable_addresses() = reply.i2c_find_components_response().addresses();
  return response;
}

}  // namespace vornal::usergrpcserver
