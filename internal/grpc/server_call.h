#ifndef VORNAL_INTERNAL_GRPC_SERVER_CALL_H_
#define VORNAL_INTERNAL_GRPC_SERVER_CALL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "google/protobuf/descriptor.h"
#include "internal/budget/held_bytes.h"
#include "internal/grpc/call_context.h"
#include "internal/grpc/frame_decoder.h"
#include "internal/grpc/metadata.h"
#include "internal/grpc/server_stream.h"

namespace vornal::http {
class Request;
class ResponseWriter;
}  // namespace vornal::http

namespace vornal::grpc {

// One gRPC call carried by one HTTP/2 request and its response: the stream its handler
// receives and sends on, and the transport of its context. Request messages are read from
// the request body as they are asked for; response messages go to the response body; the
// status goes out in the trailers when the server calls Finish().
//
// The response head (content type, encoding, the handler's headers) leaves with the first
// message, with SendHeader(), or, when nothing was sent, together with the trailers in one
// trailers-only answer.
//
// Thread-safety: as ServerStream: one task may receive while another sends. Header and
// trailer calls belong to the sending side. Finish() runs after both are done.
class ServerCall : public ServerStream, public CallTransport {
 public:
  struct Options {
    // Longest request message accepted, compressed or not.
    size_t max_receive_message_size = 4 * 1024 * 1024;
    // The request says "grpc-encoding: gzip": compressed messages are allowed.
    bool gzip_requests = false;
    // Compress every response message with gzip.
    bool gzip_responses = false;
    // Push each message to the client as it is sent (streams); otherwise the response
    // leaves in one piece when the call ends (unary).
    bool flush_each_message = false;
    // Where the messages being received and inflated are counted: past the caller's share a
    // split message is not read further (its window stays closed) until bytes come free, and
    // inflation stops with ResourceExhausted. Null counts nothing.
    budget::HeldBytes* held_bytes = nullptr;
  };

  // `request` and `writer` must outlive the call. `context` gets this call as transport.
  ServerCall(http::Request& request, http::ResponseWriter& writer, CallContext context,
             const Options& options);
  ~ServerCall() override;

  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;

  // ServerStream.
  CallContext& Context() override { return context_; }
  absl::Status SetHeader(const Metadata& md) override;
  absl::Status SendHeader(const Metadata& md) override;
  void SetTrailer(const Metadata& md) override;
  void SetCaller(std::string_view account_id) override;
  bool NoteVerifiedCredential(std::string_view authorization, std::string_view account_id) override;
  absl::Status SendFramedAnswer(std::string_view frame) override;
  bool CompressesAnswers() const override { return options_.gzip_responses; }
  absl::Status SendMsg(const google::protobuf::Message& msg) override;
  absl::Status RecvMsg(google::protobuf::Message* msg) override;

  // The next request message's payload, decompressed; EndOfStream() at the clean end of the
  // body. The view lives until the next receive. Errors stay: once one is returned, every
  // later receive returns it again.
  absl::StatusOr<std::string_view> RecvPayload();

  // Before `payload` is parsed as a message of `type`: checks how deep it nests and holds for
  // the caller what its parse makes beside the payload (see CheckMessageNesting), past what
  // the payload's hold allowed for it and 64 KiB; ResourceExhausted when that does not fit the
  // caller's shares now. What it holds is released with the payload's bytes, at the next
  // receive or the end of the call; `*parse_cost` says how much of it the parsed message
  // keeps.
  absl::Status HoldParse(const google::protobuf::Descriptor& type, std::string_view payload,
                         size_t* parse_cost = nullptr);

  // The handler sent its answer itself (SendFramedAnswer).
  bool answer_sent() const { return answer_sent_; }

  // A request message, or the end of the request body, has come. Any thread.
  bool FirstMessageArrived() const { return first_arrived_.load(std::memory_order_acquire); }

  // Ends the call with `status`: the head when it has not left, then the trailers.
  // Idempotent; does nothing once the client is gone.
  void Finish(const absl::Status& status);

 private:
  // Fixes the response head when it is still open.
  void PrepareHead();
  absl::StatusOr<std::string_view> DecodeFrame(const Frame& frame);
  // Keeps a receive error for the later receives.
  absl::Status FailRecv(absl::Status status);
  // Before a split message is gathered: waits until twice its declared length (its bytes and
  // what its parse makes) is held for the caller (the call's cancellation ends the wait).
  absl::Status HoldPendingMessage();
  // The last message was taken: its bytes are no longer held (but for `keep` of them), and
  // large buffers are freed.
  void ReleaseHeld(size_t keep = 0);
  // A transport failure of the body or the response, as the call reports it.
  absl::Status TransportError(const absl::Status& status);

  http::Request& request_;
  http::ResponseWriter& writer_;
  CallContext context_;
  const Options options_;
  // The context's cancellation passed on to the request's, until the call ends.
  uint64_t request_link_ = 0;

  // Receiving side.
  FrameDecoder decoder_;
  std::unique_ptr<char[]> read_buffer_;     // null until the first read
  std::string_view pending_;                // unread part of read_buffer_
  std::string inflated_;                    // the last decompressed message
  std::optional<budget::HeldCharge> held_;  // the receiving side's bytes, when counted
  // Of the bytes held for the message being received, those held for its parse.
  size_t parse_allowance_ = 0;
  absl::Status recv_error_;
  std::atomic<bool> first_arrived_{false};

  // Sending side.
  bool answer_sent_ = false;
  Metadata header_md_;
  Metadata trailer_md_;
  bool head_prepared_ = false;
  std::string send_buffer_;
  absl::Status send_error_;
  bool finished_ = false;
};

}  // namespace vornal::grpc

#endif  // VORNAL_INTERNAL_GRPC_SERVER_CALL_H_
