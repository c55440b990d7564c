#ifndef VORNAL_INTERNAL_GENERATED_VORNAL_AGENT_V1_TUNNEL_JSON_H_
#define VORNAL_INTERNAL_GENERATED_VORNAL_AGENT_V1_TUNNEL_JSON_H_

// The JSON form in which tunnel envelopes travel between server processes (through
// Redis): the canonical protobuf JSON mapping. Field names in lower camel case, 64-bit
// numbers as decimal text, bytes as base64, enumerations by member name, unset fields
// left out. google.rpc.Status details (Any) are resolved from the generated pool: a
// detail of a type that no schema of ours declares has no JSON form, and reading
// refuses both such a type and any field name the schema lacks.
//
// Thread-safety: stateless; safe from any task.

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "vornal/agent/v1/tunnel.pb.h"

namespace vornal::agent::v1 {

absl::StatusOr<std::string> TunnelEnvelopeToJson(const TunnelServerToAgent& envelope);
absl::StatusOr<std::string> TunnelEnvelopeToJson(const TunnelAgentToServer& envelope);

// InvalidArgument with the parser's reason when `json` is not an envelope.
absl::StatusOr<TunnelServerToAgent> TunnelServerToAgentFromJson(std::string_view json);
absl::StatusOr<TunnelAgentToServer> TunnelAgentToServerFromJson(std::string_view json);

}  // namespace vornal::agent::v1

#endif  // VORNAL_INTERNAL_GENERATED_VORNAL_AGENT_V1_TUNNEL_JSON_H_
