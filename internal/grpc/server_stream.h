#ifndef VORNAL_INTERNAL_GRPC_SERVER_STREAM_H_
#define VORNAL_INTERNAL_GRPC_SERVER_STREAM_H_

#include "absl/status/status.h"
#include "internal/grpc/call_context.h"
#include "internal/grpc/metadata.h"

namespace google::protobuf {
class Message;
}

namespace vornal::grpc {

// The status a receive answers at the clean end of the client's side of a stream, as Go's
// io.EOF: not an error of the call. Test with IsEndOfStream().
absl::Status EndOfStream();
bool IsEndOfStream(const absl::Status& status);

// One streaming call as its handler sees it: blocking receive and send of messages, the
// call's context, response headers and trailers. The generated per-method stream objects
// (User_CreateFileServer, Agent_TunnelServer, ...) wrap one of these.
//
// Thread-safety: one task receives and, separately, one task may send at a time; callers
// that send from several tasks (tunnel heartbeats) serialise their sends themselves.
class ServerStream {
 public:
  virtual ~ServerStream() = default;

  virtual CallContext& Context() = 0;
  virtual absl::Status SetHeader(const Metadata& md) = 0;
  virtual absl::Status SendHeader(const Metadata& md) = 0;
  virtual void SetTrailer(const Metadata& md) = 0;
  // Encodes and sends one message; blocks while the peer is not reading.
  virtual absl::Status SendMsg(const google::protobuf::Message& msg) = 0;
  // Receives the next message into `msg` (cleared first). At the end of the client's side
  // it answers EndOfStream(); other errors come from the transport or the decoder.
  virtual absl::Status RecvMsg(google::protobuf::Message* msg) = 0;
};

}  // namespace vornal::grpc

#endif  // VORNAL_INTERNAL_GRPC_SERVER_STREAM_H_
