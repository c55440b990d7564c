#ifndef VORNAL_CMD_API_USERGRPCSERVER_REDFISH_RESET_H_
#define VORNAL_CMD_API_USERGRPCSERVER_REDFISH_RESET_H_

#include "absl/status/status.h"

namespace vornal::usergrpcserver {

// The answer of a reset sent straight to the node's own agent, from what TunnelSendRecv gave:
// success when the agent answered, answered Canceled, or stayed silent (a reset that takes the
// node down before its agent can answer is done); the agent's other statuses, and every failure
// that kept the request from reaching the agent (Redis, encoding, decoding), unchanged.
absl::Status DirectResetAnswer(const absl::Status& sent);

}  // namespace vornal::usergrpcserver

#endif  // VORNAL_CMD_API_USERGRPCSERVER_REDFISH_RESET_H_
