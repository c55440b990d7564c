#include "cmd/api/agentgrpcserver/tunnel_errors.h"

#include <string>

#include "absl/strings/cord.h"
#include "google/protobuf/any.pb.h"
#include "internal/grpc/status_trailers.h"

namespace vornal::agentgrpcserver {

absl::Status AgentStatus(const google::rpc::Status& status) {
  if (status.code() == 0) return absl::OkStatus();
  const int code = status.code();
  const absl::StatusCode status_code =
      code > 0 && code <= 16 ? static_cast<absl::StatusCode>(code) : absl::StatusCode::kUnknown;
  absl::Status result(status_code, status.message());
  for (const google::protobuf::Any& detail : status.details()) {
    // Payloads under our prefix are the process's own markers (this one, the missing answer,
    // store errors): an agent's detail that poses as one would make its failure read as ours.
    if (grpc::IsInternalPayload(detail.type_url())) continue;
    result.SetPayload(detail.type_url(), absl::Cord(detail.value()));
  }
  result.SetPayload(kAgentStatusPayloadUrl, absl::Cord());
  return result;
}

bool IsAgentStatus(const absl::Status& status) {
  return status.GetPayload(kAgentStatusPayloadUrl).has_value();
}

absl::Status NoAgentResponse() {
  absl::Status status(absl::StatusCode::kUnknown, std::string(kNoAgentResponseMessage));
  status.SetPayload(kNoAgentResponsePayloadUrl, absl::Cord());
  return status;
}

bool IsNoAgentResponse(const absl::Status& status) {
  return status.GetPayload(kNoAgentResponsePayloadUrl).has_value();
}

}  // namespace vornal::agentgrpcserver
