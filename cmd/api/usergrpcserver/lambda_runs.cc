// Lambda runs, the veto hooks of service-instance operations: in the server in a fresh
// sandbox, or at the run-at device through its agent's tunnel.

#include <memory>
#include <string>

#include "brimwire/preload.h"
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/settings/settings.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/lua/sandbox.h"
#include "vornal/agent/v1/tunnel.pb.h"

namespace vornal::usergrpcserver {
namespace {

// What every run sends as its event: an empty JSON object.
constexpr char kLambdaRunEvent[] = "{}";

}  // namespace

absl::StatusOr<std::string> UserGrpcServer::runLambda(grpc::CallContext& ctx,
                                                      const std::string& user_id,
                                                      const model::Lambda& lambda) const {
  if (!lambda.run_at_device_id.empty()) return runLambdaAtDevice(ctx, user_id, lambda);
  return runLambdaAtControlPlane(ctx, user_id, lambda);
}

absl::StatusOr<std::string> UserGrpcServer::runLambdaAtControlPlane(
    grpc::CallContext& /*ctx*/, const std::string& user_id, const model::Lambda& lambda) const {
  lua::SandboxOptions options;
  options.time_limit = lambda_run_time_limit_;
  options.owner = user_id;
  options.allow_private_addresses = settings::GetBool("lambda-allow-private-addresses");
  absl::StatusOr<std::unique_ptr<lua::Sandbox>> sandbox = lua::Sandbox::Create(options);
  if (!sandbox.ok()) {
    logger_.Error("Failed running lambda", {{"error", sandbox.status()}});
    // Every sandbox at work (or no thread for one) is the server's load, not the script's.
    if (absl::IsResourceExhausted(sandbox.status())) return sandbox.status();
    return absl::UnknownError(sandbox.status().message());
  }
  brimwire::Preload((*sandbox)->state());
  // The chunk's results are dropped; the module's handler is not called.
  absl::StatusOr<int> results = (*sandbox)->Run(lambda.script);
  if (!results.ok()) {
    const std::string text = results.status().code() == absl::StatusCode::kDeadlineExceeded
                                 ? (*sandbox)->DeadlineText()
                                 : std::string(results.status().message());
    logger_.Error("Failed running lambda", {{"error", text}});
    return absl::UnknownError(text);
  }
  return std::string();
}

absl::StatusOr<std::string> UserGrpcServer::runLambdaAtDevice(grpc::CallContext& /*ctx*/,
                                                              const std::string& /*user_id*/,
                                                              const model::Lambda& lambda) const {
  absl::StatusOr<model::Device> device = c_.devices_dao.FindByID(lambda.run_at_device_id);
  if (!device.ok()) {
    logger_.Error("Failed loading device", {{"error", device.status()}});
    return device.status();
  }
  const log::Logger logger = logger_.WithField("device", device->id);

  agent::v1::TunnelServerToAgent request;
  agent::v1::RunLambdaRequest& run = *request.mutable_run_lambda_request();
  run.set_lambda_id(lambda.id);
  run.set_event_json(kLambdaRunEvent);
  agent::v1::TunnelAgentToServer reply;
  if (absl::Status status = c_.agent_grpc_server.TunnelSendRecv(device->agent_id, request, reply);
      !status.ok()) {
    logger.Error("Failed running lambda", {{"error", status}});
    return status;
  }
  // Only a clear answer lets the hook pass.
  if (!reply.has_run_lambda_response()) {
    const absl::Status unexpected =
        absl::UnknownError("Unexpected reply from agent to run lambda request");
    logger.Error("Failed running lambda", {{"error", unexpected}});
    return unexpected;
  }
  return std::string(reply.run_lambda_response().json());
}

}  // namespace vornal::usergrpcserver
