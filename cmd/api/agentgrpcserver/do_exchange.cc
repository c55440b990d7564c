#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/arrow_flight_server.h"
#include "cmd/api/agentgrpcserver/handler_support.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/state_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/device.h"
#include "internal/sched/condition.h"
#include "internal/sched/offload.h"
#include "internal/sched/periodic_work.h"
#include "pkg/log/log.h"

namespace vornal::agentgrpcserver {
namespace flight = arrow::flight::protocol;
namespace {

const absl::Duration kExchangeRenewalPeriod = absl::Seconds(2);
// At most about one message per this long.
constexpr std::chrono::milliseconds kExchangeReceivePause(10);

}  // namespace

absl::Status ArrowFlightServer::DoExchange(flight::FlightService_DoExchangeServer& stream) {
  log::Trace("ArrowFlightServer:DoExchange()");
  const grpc::CallContext& ctx = stream.Context();
  const std::string connection_id = ctx.connection_id();
  dao::StateDAO& state = agent_server_.state_dao();
  // The exchange runs on a fiber: its store reads run off the stream pool, the fiber parked.
  const absl::StatusOr<std::string> agent_id =
      sched::Offload([&] { return state.GetOnlineAgentIDByConnectionID(connection_id); });
  if (!agent_id.ok()) {
    log::Debug("Failed receiving; terminating run loop", {{"error", agent_id.status()}});
    return absl::InternalError(agent_id.status().message());
  }
  if (!agent_id->empty()) {
    const absl::StatusOr<model::Device> device =
        sched::Offload([&] { return agent_server_.devices_dao().FindByAgentID(*agent_id); });
    if (device.ok()) {
      if (absl::Status allowed = sched::Offload(
              [&] { return agent_server_.CheckMayActForDevice(CurrentUserID(ctx), *device); });
          !allowed.ok()) {
        return allowed;
      }
    } else if (!dao::IsErrNotFound(device.status())) {
      return absl::InternalError(device.status().message());
    }
  }

  // Raised once by either side and never waited on: a failed renewal ends the loop after the
  // next message, and the end of the loop ends the renewals.
  const auto stop = std::make_shared<std::atomic<bool>>(false);
  sched::PeriodicWork renewals;
  // A connection without an agent has nothing to keep online; renewing the empty identifier
  // would list an empty agent as online.
  // The ticks run on the liveness pool and only queue the renewal with the process's batched
  // renewals: an exchange never holds a thread while Redis takes its time, and its end waits
  // for no store call.
  if (!agent_id->empty()) {
    renewals.Start(
        agent_server_.timers(), agent_server_.liveness_pool(), kExchangeRenewalPeriod,
        [&renewer = agent_server_.online_renewer(), &logger = agent_server_.logger(), connection_id,
         agent = *agent_id, stop] {
          renewer.Renew(
              connection_id, agent, logger.WithField({"agent", agent}),
              [&logger, stop](const absl::Status& renewed) {
                logger.Error("Failed refreshing agent online status", {{"error", renewed}});
                stop->store(true);
              });
        });
  }

  while (!stop->load()) {
    const absl::StatusOr<flight::FlightData> data = stream.Recv();
    if (!data.ok()) {
      log::Debug("Failed receiving; terminating run loop", {{"error", data.status()}});
      break;
    }
    if (log::Enabled(log::Level::kDebug)) {
      log::Debug("got flight data", {{"flightData", data->ShortDebugString()}});
    }
    sched::PauseFor(agent_server_.timers(), kExchangeReceivePause);
  }
  renewals.Stop();
  stop->store(true);
  return absl::OkStatus();
}

}  // namespace vornal::agentgrpcserver
