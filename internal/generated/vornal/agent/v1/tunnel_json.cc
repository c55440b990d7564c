#include "internal/generated/vornal/agent/v1/tunnel_json.h"

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "google/protobuf/stubs/common.h"
#include "google/protobuf/util/json_util.h"

namespace vornal::agent::v1 {
namespace {

namespace pbutil = ::google::protobuf::util;

// protobuf's own status carries the canonical codes; only the type differs.
absl::Status FromProtobufStatus(const pbutil::Status& status, absl::StatusCode fallback) {
  if (status.ok()) return absl::OkStatus();
  absl::StatusCode code = static_cast<absl::StatusCode>(static_cast<int>(status.code()));
  if (code == absl::StatusCode::kOk || code == absl::StatusCode::kUnknown) code = fallback;
  return absl::Status(code, std::string(status.message().data(), status.message().size()));
}

absl::StatusOr<std::string> ToJson(const google::protobuf::Message& envelope) {
  std::string json;
  pbutil::JsonPrintOptions options;  // defaults: lower camel case, unset fields left out
  // The printer's own consistency checks throw as the parser's do (see FromJson): an envelope
  // they trip cannot be encoded, and ends nothing else.
  try {
    absl::Status status = FromProtobufStatus(pbutil::MessageToJsonString(envelope, &json, options),
                                             absl::StatusCode::kInvalidArgument);
    if (!status.ok()) return status;
  } catch (const google::protobuf::FatalException& e) {
    return absl::InvalidArgumentError(std::string("invalid envelope: ") + e.what());
  }
  return json;
}

absl::Status FromJson(std::string_view json, google::protobuf::Message* envelope) {
  pbutil::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  // The parser's own consistency checks throw on some inputs (a null in place of an Any's
  // value after the Any ended) instead of failing the parse; such a reply is bad input, not
  // a reason to end the process.
  try {
    return FromProtobufStatus(
        pbutil::JsonStringToMessage(google::protobuf::StringPiece(json.data(), json.size()),
                                    envelope, options),
        absl::StatusCode::kInvalidArgument);
  } catch (const google::protobuf::FatalException& e) {
    envelope->Clear();
    return absl::InvalidArgumentError(std::string("invalid JSON envelope: ") + e.what());
  }
}

}  // namespace

absl::StatusOr<std::string> TunnelEnvelopeToJson(const TunnelServerToAgent& envelope) {
  return ToJson(envelope);
}

absl::StatusOr<std::string> TunnelEnvelopeToJson(const TunnelAgentToServer& envelope) {
  return ToJson(envelope);
}

absl::StatusOr<TunnelServerToAgent> TunnelServerToAgentFromJson(std::string_view json) {
  TunnelServerToAgent envelope;
  if (absl::Status status = FromJson(json, &envelope); !status.ok()) return status;
  return envelope;
}

absl::StatusOr<TunnelAgentToServer> TunnelAgentToServerFromJson(std::string_view json) {
  TunnelAgentToServer envelope;
  if (absl::Status status = FromJson(json, &envelope); !status.ok()) return status;
  return envelope;
}

}  // namespace vornal::agent::v1
