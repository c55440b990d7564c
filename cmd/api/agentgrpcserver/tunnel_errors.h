#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_TUNNEL_ERRORS_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_TUNNEL_ERRORS_H_

// The outcomes of a tunnel request that its callers must tell apart from every other failure
// (a Redis, encoding or decoding failure, which stays Unknown with its text):
//   - the agent's own answer, an `error` payload: its code, message and details, marked by a
//     payload under kAgentStatusPayloadUrl;
//   - no answer within the heartbeat period: Unknown "Failed to receive a response from
//     agent", marked by a payload under kNoAgentResponsePayloadUrl.
// The markers are recognised by their payload, never by code or text, as the store errors are
// (store_errors.h), and they stay out of the details a gRPC caller is sent: a handler that
// returns an agent's status unchanged hands on the agent's details and nothing of ours.
//
// Thread-safety: plain functions of their arguments.

#include <string_view>

#include "absl/status/status.h"
#include "google/rpc/status.pb.h"

namespace vornal::agentgrpcserver {

inline constexpr char kAgentStatusPayloadUrl[] = "type.vornal.dev/vornal.agent.AgentStatus";
inline constexpr char kNoAgentResponsePayloadUrl[] = "type.vornal.dev/vornal.agent.NoAgentResponse";

// The text of the missing answer.
inline constexpr std::string_view kNoAgentResponseMessage =
    "Failed to receive a response from agent";

// The agent's status as a status of ours: its code (a code outside gRPC's range becomes
// Unknown), message and details (each detail a payload under its type URL, except details under
// the internal prefix "type.vornal.dev/", which are dropped), and the marker.
// An `error` payload with code OK is no failure: OkStatus(), unmarked.
absl::Status AgentStatus(const google::rpc::Status& status);
bool IsAgentStatus(const absl::Status& status);

// Unknown "Failed to receive a response from agent", marked.
absl::Status NoAgentResponse();
bool IsNoAgentResponse(const absl::Status& status);

}  // namespace vornal::agentgrpcserver

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_TUNNEL_ERRORS_H_
