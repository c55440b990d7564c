#ifndef VORNAL_INTERNAL_GRPC_CONTEXT_STREAM_H_
#define VORNAL_INTERNAL_GRPC_CONTEXT_STREAM_H_

#include "internal/grpc/call_context.h"
#include "internal/grpc/server_stream.h"

namespace vornal::grpc {

// A stream that hands out another context than the one it wraps, as a stream interceptor
// passes its handler an enriched context; everything else goes to the wrapped stream.
//
// Thread-safety: that of the wrapped stream.
class ContextStream : public ServerStream {
 public:
  // `inner` must outlive this stream.
  ContextStream(ServerStream& inner, CallContext context)
      : inner_(inner), context_(std::move(context)) {}

  CallContext& Context() override { return context_; }
  absl::Status SetHeader(const Metadata& md) override { return inner_.SetHeader(md); }
  absl::Status SendHeader(const Metadata& md) override { return inner_.SendHeader(md); }
  void SetTrailer(const Metadata& md) override { inner_.SetTrailer(md); }
  absl::Status SendMsg(const google::protobuf::Message& msg) override {
    return inner_.SendMsg(msg);
  }
  absl::Status RecvMsg(google::protobuf::Message* msg) override { return inner_.RecvMsg(msg); }

 private:
  ServerStream& inner_;
  CallContext context_;
};

}  // namespace vornal::grpc

#endif  // VORNAL_INTERNAL_GRPC_CONTEXT_STREAM_H_
