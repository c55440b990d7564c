#include <memory>
#include <string>

#include "absl/cleanup/cleanup.h"
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/agent_streams.h"
#include "cmd/api/agentgrpcserver/config_poll_hub.h"
#include "cmd/api/agentgrpcserver/handler_support.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/model/device.h"
#include "internal/agentreconfig/agent_reconfigurer.h"
#include "internal/grpc/call_context.h"
#include "internal/sched/offload.h"

namespace vornal::agentgrpcserver {

absl::StatusOr<model::Config> AgentGrpcServer::LoadDeviceConfig(const model::Device& device) const {
  absl::StatusOr<model::Config> config = device.config_id.empty()
                                             ? absl::StatusOr<model::Config>(dao::ErrNotFound())
                                             : deps_.configs.FindByID(device.config_id);
  if (config.ok()) return config;
  if (!dao::IsErrNotFound(config.status())) {
    logger_.Error("Failed loading config", {{"error", config.status()}});
    return config.status();
  }
  agentreconfig::ReconfigureResult result = deps_.agent_reconfigurer.ReconfigureDevice(device);
  if (!result.status.ok()) {
    logger_.Error("Failed re-generating a new config", {{"error", result.status}});
    return result.status;
  }
  if (!result.config.has_value()) {
    const absl::Status missing = absl::InternalError("reconfiguration made no config");
    logger_.Error("Failed re-generating a new config", {{"error", missing}});
    return missing;
  }
  return *std::move(result.config);
}

absl::Status AgentGrpcServer::GetConfigStream(const agent::v1::CheckRequest& request,
                                              agent::v1::Agent_GetConfigStreamServer& stream) {
  logger_.Trace("GetConfigStream()");
  const grpc::CallContext& ctx = stream.Context();
  // The stream runs on a fiber: its store reads run off the stream pool, the fiber parked, so
  // that a stalled store holds only the streams that wait for it.
  const absl::StatusOr<model::Device> device =
      sched::Offload([&] { return deps_.devices.FindByAgentID(request.agent_id()); });
  if (!device.ok()) {
    logger_.Error("Failed looking up agent", {{"error", device.status()}});
    return AsUnknown(device.status());
  }
  // Once, here: the device never changes agent, so the polls need not ask again.
  if (absl::Status allowed =
          sched::Offload([&] { return CheckMayActForDevice(CurrentUserID(ctx), *device); });
      !allowed.ok()) {
    return allowed;
  }
  // One stream per agent: a newer one ends this one, which then answers Aborted.
  const std::uint64_t claim =
      agent_streams_->Claim(AgentStreams::Kind::kConfig, device->agent_id,
                            [&ctx] { ctx.Cancel(absl::AbortedError(kConfigStreamReplaced)); });
  const absl::Cleanup release = [&] {
    agent_streams_->Release(AgentStreams::Kind::kConfig, device->agent_id, claim);
  };

  // Sends the configuration that `current` names (made now when it names none); its
  // identifier becomes the last one sent.
  std::string last_sent;
  const auto send = [this, &stream, &last_sent](const model::Device& current,
                                                const char* send_failure) -> absl::Status {
    const absl::StatusOr<model::Config> config =
        sched::Offload([&] { return LoadDeviceConfig(current); });
    if (!config.ok()) return AsUnknown(config.status());
    const absl::StatusOr<agent::v1::Config> message = configToPB(*config);
    if (!message.ok()) {
      logger_.Error("Failed marshalling config to protobuf", {{"error", message.status()}});
      return AsUnknown(message.status());
    }
    if (absl::Status sent = stream.Send(*message); !sent.ok()) {
      logger_.Error(send_failure, {{"error", sent}});
      return sent;
    }
    last_sent = config->id;
    return absl::OkStatus();
  };
  if (absl::Status sent = send(*device, "Failed sending initial config"); !sent.ok()) return sent;

  // The device is read by its identifier, which the record cache serves; an agent's device
  // keeps its identifier and agent for good, so this sees what a read by agent would. The hub
  // looks at every stream's cached device each period and wakes this one only when its device
  // may have changed.
  const std::unique_ptr<ConfigPollHub::Watch> watch =
      config_polls_->Add(device->id, last_sent, ctx);
  while (watch->Wait()) {
    const absl::StatusOr<model::Device> current =
        sched::Offload([&] { return deps_.devices.FindByID(device->id); });
    if (!current.ok()) {
      if (dao::IsErrNotFound(current.status())) return absl::UnknownError("No such device");
      logger_.Error("Failed looking up device", {{"error", current.status()}});
      return AsUnknown(current.status());
    }
    if (current->config_id == last_sent) continue;
    if (absl::Status sent = send(*current, "Failed sending new config"); !sent.ok()) return sent;
    watch->SetLastSent(last_sent);
  }
  return ctx.CancellationStatus();
}

}  // namespace vornal::agentgrpcserver
