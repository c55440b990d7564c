#ifndef VORNAL_INTERNAL_GRPC_FRAME_ENCODER_H_
#define VORNAL_INTERNAL_GRPC_FRAME_ENCODER_H_

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace google::protobuf {
class MessageLite;
}

namespace vornal::grpc {

// Appends one length-prefixed message holding `msg` to `out`. Uncompressed, the message is
// serialized straight into `out` behind its prefix; with `gzip` it is compressed (and the
// flag set). InvalidArgument for a message too large for the 4-byte length.
absl::Status AppendMessageFrame(const google::protobuf::MessageLite& msg, bool gzip,
                                std::string* out);

// The same for payload bytes already serialized.
absl::Status AppendPayloadFrame(std::string_view payload, bool gzip, std::string* out);

}  // namespace vornal::grpc

#endif  // VORNAL_INTERNAL_GRPC_FRAME_ENCODER_H_
