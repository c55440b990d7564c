#ifndef VORNAL_INTERNAL_GRPC_STATUS_TRAILERS_H_
#define VORNAL_INTERNAL_GRPC_STATUS_TRAILERS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"

namespace vornal::grpc {

using HeaderField = std::pair<std::string, std::string>;

// The "grpc-message" form of a status text: bytes outside printable ASCII, and "%" itself,
// become "%XX" (upper-case hex), so any UTF-8 text survives an HTTP/2 header.
std::string PercentEncodeGrpcMessage(std::string_view text);

// The wire code of a status: its canonical code, or Unknown (2) for codes gRPC lacks.
int GrpcStatusCode(const absl::Status& status);

// Payloads under this type URL prefix are markers of our own (store errors, tunnel outcomes)
// that tell callers in process what kind of failure a status is. They never go on the wire.
inline constexpr std::string_view kInternalPayloadPrefix = "type.vornal.dev/";
bool IsInternalPayload(std::string_view type_url);

// A serialized google.rpc.Status: the code, the message, and one google.protobuf.Any per
// payload of `status` (the payload's key as type URL, its bytes as value), internal markers
// left out: a handler that returns a peer's status unchanged sends the peer's details only.
std::string SerializeStatusDetails(const absl::Status& status);

// The trailer fields that end a call with `status`, ready for the wire: "grpc-status",
// "grpc-message" when there is a message, and "grpc-status-details-bin" (base64) when the
// status carries payloads other than internal markers.
std::vector<HeaderField> StatusTrailers(const absl::Status& status);

}  // namespace vornal::grpc

#endif  // VORNAL_INTERNAL_GRPC_STATUS_TRAILERS_H_
