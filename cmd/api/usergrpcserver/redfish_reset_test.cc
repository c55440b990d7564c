/*
 * Checks which outcomes of a sent reset DirectResetAnswer counts as done and which it hands back,
 * with no relay or agent running. Statuses of the agent are built through FromAgent and the others
 * directly, because the origin can matter as much as the code: the two Canceled rows share a code
 * and get different answers.
 */
#include "cmd/api/usergrpcserver/redfish_reset.h"

#include <string>

#include "cmd/api/agentgrpcserver/tunnel_errors.h"
#include "google/rpc/status.pb.h"
#include "gtest/gtest.h"

namespace vornal::usergrpcserver {
namespace {

// Wraps the code and message with AgentStatus, so that the result counts as the agent's own word;
// a plain absl::Status of the same code would not.
absl::Status FromAgent(absl::StatusCode code, const std::string& message) {
  google::rpc::Status status;
  // The cast holds because absl's status codes have the same numbers as those of google.rpc.
  status.set_code(static_cast<int>(code));
  status.set_message(message);
  return agentgrpcserver::AgentStatus(status);
}

TEST(DirectResetAnswerTest, ADirectResetIsDoneOnlyWhenTheAgentAnsweredOrStayedSilent) {
  struct Case {
    std::string name;
    absl::Status sent;
    absl::StatusCode want_code;
    std::string want_message;
  };
  const Case cases[] = {
      {"answered", absl::OkStatus(), absl::StatusCode::kOk, ""},
      {"no response in time", agentgrpcserver::NoAgentResponse(), absl::StatusCode::kOk, ""},
      {"agent answers Canceled", FromAgent(absl::StatusCode::kCancelled, "stopped"),
       absl::StatusCode::kOk, ""},
      {"agent answers FailedPrecondition",
       FromAgent(absl::StatusCode::kFailedPrecondition, "powered off"),
       absl::StatusCode::kFailedPrecondition, "powered off"},
      // As the relay answers a failed read of the reply: Redis's own text, unprefixed.
      {"Redis failure",
       absl::UnknownError(
           "Redis: WRONGTYPE Operation against a key holding the wrong kind of value"),
       absl::StatusCode::kUnknown,
       "Redis: WRONGTYPE Operation against a key holding the wrong kind of value"},
      {"encoding failure", absl::UnknownError("invalid UTF-8"), absl::StatusCode::kUnknown,
       "invalid UTF-8"},
      // Only the agent's own Canceled counts as done; one of ours is not the agent's word.
      {"Canceled that is not the agent's", absl::CancelledError("relay stopped"),
       absl::StatusCode::kCancelled, "relay stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status answer = DirectResetAnswer(c.sent);
    EXPECT_EQ(answer.code(), c.want_code);
    // For an outcome counted as done the text is gone too: the agent's "stopped" must come back as
    // an empty message.
    EXPECT_EQ(answer.message(), c.want_message);
  }
}

}  // namespace
}  // namespace vornal::usergrpcserver
