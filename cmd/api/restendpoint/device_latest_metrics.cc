// GET /devices/{id}/metrics: a device's metrics as its agent sees them now, collected through
// its tunnel, labelled as stored agent metrics are, in the Prometheus text format.

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/storage/dao/state_dao.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "pkg/prometheus/help_text.h"
#include "pkg/prometheus/metric_text.h"

namespace vornal::restendpoint {
namespace {

// Room for a typical device's families, so that rendering seldom grows the buffer.
constexpr size_t kMetricsTextReserve = 16000;

}  // namespace

// Works in stages, each feeding the next: device to agent id, online check, collection through the
// tunnel, labelling, text. A failed device lookup or labelling answers an internal error. A failed
// online check or collection is logged and leaves `families` empty, so it ends in the same "not
// online" answer as an agent that is really offline.
void RestEndpoint::getDeviceLatestMetrics(http::Request& request,
                                          http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  const log::Logger logger = logger_.WithField("device", id);
  logger.Trace("getDeviceLatestMetrics()");

  user::v1::FindDeviceRequest find;
  find.set_id(id);
  absl::StatusOr<user::v1::FindDeviceResponse> found;
  {
    // The call context lives just for this lookup; the state store, tunnel and labelling calls
    // below take none.
    RequestCallContext ctx(request);
    found = user_grpc_server_.FindDevice(ctx.get(), find);
  }
  if (!found.ok()) {
    logger.Error("Failed looking up device", {{"error", found.status()}});
    SendInternalServerError(logger, writer);
    return;
  }
  const std::string agent_id = found->device().agent_id();

  bool online = false;
  // A device without an agent reads as an empty id here. It skips the state store and stays
  // offline.
  if (!agent_id.empty()) {
    absl::StatusOr<std::vector<std::string>> online_ids =
        state_dao_.GetOnlineAgentIDsAmong({agent_id});
    if (!online_ids.ok()) {
      logger.Error("Failed requesting latest metrics for device", {{"error", online_ids.status()}});
    } else {
      online = !online_ids->empty();
    }
  }

  std::vector<agent::v1::MetricFamily> families;
  if (online) {
    absl::StatusOr<std::vector<agent::v1::MetricFamily>> current =
        getCurrentDeviceMetrics(logger, agent_id);
    if (!current.ok()) {
      logger.Error("Failed requesting latest metrics for device; falling through to last-cached",
                   {{"error", current.status()}});
    } else {
      families = *std::move(current);
    }
  }
  // One test covers four cases: no agent, agent offline, a failed step above, and a reply that
  // carried no families.
  if (families.empty()) {
    SendServiceUnavailableError(logger, writer, "Device is not online");
    return;
  }

  // Labels are added to `families` in place, so this has to come before the loop that renders
  // them.
  if (absl::Status labelled = agent_grpc_server_.LabelMetrics(agent_id, families); !labelled.ok()) {
    logger.Error("Failed labeling metrics", {{"error", labelled}});
    SendInternalServerError(logger, writer);
    return;
  }
  std::string text;
  text.reserve(kMetricsTextReserve);
  for (agent::v1::MetricFamily& family : families) {
    // A help text known for the family's name replaces the one the agent sent; for other names the
    // agent's own text is rendered.
    if (std::optional<std::string_view> help = prometheus::MetricFamilyHelpText(family.name())) {
      family.set_help(std::string(*help));
    }
    prometheus::MetricFamilyToStringBuilder(text, family);
  }
  writer.Header().Set("Content-Type", "text/plain");
  writer.WriteHeader(200);
  (void)writer.Write(text);
}

// Sends one request through the agent's tunnel and takes the families from the reply. A reply of
// another kind gives an empty list, not an error, which the caller answers as "not online".
absl::StatusOr<std::vector<agent::v1::MetricFamily>> RestEndpoint::getCurrentDeviceMetrics(
    const log::Logger& logger, const std::string& agent_id) const {
  agent::v1::TunnelServerToAgent request;
  // Taking the mutable field is what marks the request as a metrics collection; it has no
  // parameters to set.
  request.mutable_collect_metrics_request();
  agent::v1::TunnelAgentToServer reply;
  if (absl::Status sent = agent_grpc_server_.TunnelSendRecv(agent_id, request, reply); !sent.ok()) {
    // Logged under one message whatever the cause, as the system's logs have always read.
    logger.Error("Failed marshalling server-to-agent tunnel message to json", {{"error", sent}});
    return sent;
  }
  if (!reply.has_collect_metrics_response()) return std::vector<agent::v1::MetricFamily>();
  const auto& received = reply.collect_metrics_response().metric_families();
  // Copied out because `reply`, which owns the families, ends with this function.
  return std::vector<agent::v1::MetricFamily>(received.begin(), received.end());
}

}  // namespace vornal::restendpoint
