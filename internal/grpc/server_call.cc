#include "internal/grpc/server_call.h"

#include <google/protobuf/message.h>

#include <algorithm>
#include <climits>

#include "internal/budget/handler_admission.h"
#include "internal/grpc/binary_header.h"
#include "internal/grpc/frame_encoder.h"
#include "internal/grpc/gzip.h"
#include "internal/grpc/message_nesting.h"
#include "internal/grpc/status_trailers.h"
#include "internal/http/request.h"
#include "internal/http/request_caller.h"
#include "internal/http/response_writer.h"
#include "internal/sched/fiber.h"

namespace vornal::grpc {
namespace {

// Body bytes asked for per read: a small message arrives whole in one read and is parsed
// where it lies.
constexpr size_t kReadBufferSize = 16 * 1024;
// Buffers up to this size are kept for the next message; larger ones are freed once their
// message was taken, so an idle stream that once received a large message holds little.
constexpr size_t kKeptBufferSize = 64 * 1024;
// What a message's parse may make beyond what its hold allowed for it, uncounted: small
// messages are bounded by the calls that parse them, as small bodies are.
constexpr size_t kUncountedParse = 64 * 1024;

// Fields the transport writes itself; a handler's metadata does not replace them.
bool IsReservedField(std::string_view key) {
  return key.empty() || key[0] == ':' || key == "content-type" || key == "grpc-status" ||
         key == "grpc-message" || key == "grpc-status-details-bin" || key == "grpc-encoding" ||
         key == "grpc-accept-encoding" || key == "te" || key == "content-length";
}

std::string WireValue(const Metadata::Entry& e) {
  return IsBinaryHeader(e.first) ? EncodeBinaryHeader(e.second) : e.second;
}

}  // namespace

ServerCall::ServerCall(http::Request& request, http::ResponseWriter& writer, CallContext context,
                       const Options& options)
    : request_(request),
      writer_(writer),
      context_(std::move(context)),
      options_(options),
      decoder_(options.max_receive_message_size) {
  context_.set_transport(this);
  // Whoever cancels the call (the handler ending its own stream, a deadline seen by the
  // handler) stops the request too: every wait of the call's transport (the body, room to
  // send) checks the request, not the context.
  request_link_ =
      context_.AddCancelCallback([request = &request_]() { request->cancellation().Cancel(); });
  if (options.held_bytes != nullptr) {
    held_.emplace(*options.held_bytes, budget::HeldOwnerOfAddress(request.RemoteAddress()));
  }
}

ServerCall::~ServerCall() { context_.RemoveCancelCallback(request_link_); }

absl::Status ServerCall::SetHeader(const Metadata& md) {
  if (head_prepared_) return absl::InternalError("response headers were already sent");
  header_md_.Merge(md);
  return absl::OkStatus();
}

absl::Status ServerCall::SendHeader(const Metadata& md) {
  if (head_prepared_) return absl::InternalError("response headers were already sent");
  header_md_.Merge(md);
  PrepareHead();
  if (absl::Status s = writer_.Flush(); !s.ok()) {
    send_error_ = TransportError(s);
    return send_error_;
  }
  return absl::OkStatus();
}

void ServerCall::SetTrailer(const Metadata& md) { trailer_md_.Merge(md); }

void ServerCall::SetCaller(std::string_view account_id) {
  if (held_.has_value()) held_->SetOwner(budget::HeldOwnerOfAccount(account_id));
}

bool ServerCall::NoteVerifiedCredential(std::string_view authorization,
                                        std::string_view account_id) {
  // The admission digested the value of the call's head as the call came: it is not digested
  // again.
  if (request_.Header("authorization") != authorization) return false;
  http::NoteVerifiedCredential(request_, account_id);
  return true;
}

void ServerCall::PrepareHead() {
  if (head_prepared_) return;
  head_prepared_ = true;
  http::HeaderList& head = writer_.Header();
  head.Reserve(3 + header_md_.entries().size());
  head.Add("content-type", "application/grpc");
  if (options_.gzip_responses) head.Add("grpc-encoding", "gzip");
  head.Add("grpc-accept-encoding", "gzip");
  for (const Metadata::Entry& e : header_md_.entries()) {
    if (!IsReservedField(e.first)) head.Add(e.first, WireValue(e));
  }
}

absl::Status ServerCall::SendMsg(const google::protobuf::Message& msg) {
  if (!send_error_.ok()) return send_error_;
  if (context_.IsCancelled()) return context_.CancellationStatus();
  send_buffer_.clear();
  if (absl::Status s = AppendMessageFrame(msg, options_.gzip_responses, &send_buffer_); !s.ok()) {
    return absl::InternalError(s.message());
  }
  PrepareHead();
  absl::Status s = writer_.Write(send_buffer_);
  if (s.ok() && options_.flush_each_message) s = writer_.Flush();
  if (!s.ok()) send_error_ = TransportError(s);
  return send_error_;
}

absl::Status ServerCall::SendFramedAnswer(std::string_view frame) {
  if (answer_sent_) return absl::FailedPreconditionError("the call's answer was sent already");
  if (!send_error_.ok()) return send_error_;
  if (context_.IsCancelled()) return context_.CancellationStatus();
  constexpr size_t kPrefixBytes = 5;
  if (frame.size() < kPrefixBytes || frame[0] != '\0') {
    return absl::InternalError("grpc: malformed framed answer");
  }
  answer_sent_ = true;
  PrepareHead();
  absl::Status s;
  if (options_.gzip_responses) {
    send_buffer_.clear();
    s = AppendPayloadFrame(frame.substr(kPrefixBytes), /*gzip=*/true, &send_buffer_);
    if (!s.ok()) return absl::InternalError(s.message());
    s = writer_.Write(send_buffer_);
    std::string().swap(send_buffer_);
  } else {
    // A large write leaves without another copy.
    s = writer_.Write(frame);
  }
  if (!s.ok()) send_error_ = TransportError(s);
  return send_error_;
}

absl::Status ServerCall::RecvMsg(google::protobuf::Message* msg) {
  absl::StatusOr<std::string_view> payload = RecvPayload();
  if (!payload.ok()) return payload.status();
  size_t parse_cost = 0;
  if (absl::Status held = HoldParse(*msg->GetDescriptor(), *payload, &parse_cost); !held.ok()) {
    return held;
  }
  const bool parsed = msg->ParseFromArray(payload->data(), static_cast<int>(payload->size()));
  // The message parsed stays the caller's until its next receive.
  ReleaseHeld(parsed ? parse_cost : 0);
  if (!parsed) return absl::InternalError("grpc: failed to unmarshal the received message");
  return absl::OkStatus();
}

absl::Status ServerCall::HoldPendingMessage() {
  const size_t size = decoder_.PendingPayloadSize();
  // The message's bytes, and as many again for what its parse makes (a copy of its strings,
  // its repeated fields' elements): most messages parse into no more than that.
  if (!held_.has_value() || 2 * size <= held_->bytes()) return absl::OkStatus();
  // Not reading is what makes the peer wait: the stream's window is reopened only as its
  // body is read. The wait ends at the call's deadline (its only timer) or once the call is
  // cancelled, which cancels the request too (see the constructor).
  const sched::Cancellation::Id wake =
      request_.cancellation().Register([this] { held_->WakeWaits(); });
  const bool held = held_->ResizeWithin(
      2 * size, context_.deadline().value_or(budget::HeldCharge::Clock::time_point::max()),
      [this] { return context_.IsCancelled() || request_.Cancelled(); });
  request_.cancellation().Unregister(wake);
  if (held) {
    parse_allowance_ = size;
    return absl::OkStatus();
  }
  if (context_.IsCancelled()) return context_.CancellationStatus();
  return TransportError(absl::CancelledError("request canceled"));
}

absl::Status ServerCall::HoldParse(const google::protobuf::Descriptor& type,
                                   std::string_view payload, size_t* parse_cost) {
  size_t cost = 0;
  if (absl::Status nesting =
          CheckMessageNesting(type, payload, held_.has_value() ? &cost : nullptr);
      !nesting.ok()) {
    return nesting;
  }
  if (parse_cost != nullptr) *parse_cost = 0;
  if (!held_.has_value()) return absl::OkStatus();
  // What the payload's hold allowed for its parse, and a little more, is not counted again.
  if (cost <= parse_allowance_ + kUncountedParse) {
    if (parse_cost != nullptr) *parse_cost = std::min(cost, parse_allowance_);
    return absl::OkStatus();
  }
  // The payload's bytes are held already: waiting for more beside them could wait for ever
  // on calls that do the same, so what does not fit now is refused.
  if (!held_->TryResize(held_->bytes() + (cost - parse_allowance_))) {
    return absl::ResourceExhaustedError(
        "grpc: received message parses past the caller's share of held memory");
  }
  if (parse_cost != nullptr) *parse_cost = cost;
  return absl::OkStatus();
}

void ServerCall::ReleaseHeld(size_t keep) {
  parse_allowance_ = 0;
  decoder_.ReleaseBuffer(kKeptBufferSize);
  if (inflated_.capacity() > kKeptBufferSize) std::string().swap(inflated_);
  if (held_.has_value()) held_->TryResize(std::min(keep, held_->bytes()));
}

absl::StatusOr<std::string_view> ServerCall::RecvPayload() {
  if (!recv_error_.ok()) return recv_error_;
  // The last payload handed out is no longer in use.
  ReleaseHeld();
  // A stream whose messages keep coming never waits for one: the slice's budget lets the
  // other streams of the pool have its thread.
  sched::Fiber::YieldIfOverBudget();
  for (;;) {
    if (context_.IsCancelled()) return context_.CancellationStatus();
    absl::StatusOr<std::optional<Frame>> frame = decoder_.Next(pending_);
    if (!frame.ok()) return FailRecv(frame.status());
    if (frame->has_value()) {
      first_arrived_.store(true, std::memory_order_release);
      return DecodeFrame(**frame);
    }
    // The decoder used up pending_: read on, straight into a split payload when there is one.
    if (absl::Status held = HoldPendingMessage(); !held.ok()) return FailRecv(std::move(held));
    absl::StatusOr<size_t> n;
    if (std::span<char> room = decoder_.PayloadRoom(); !room.empty()) {
      n = request_.ReadBody(room.data(), room.size());
      if (n.ok()) decoder_.CommitPayload(*n);
    } else {
      if (read_buffer_ == nullptr) {
        read_buffer_ = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
      }
      n = request_.ReadBody(read_buffer_.get(), kReadBufferSize);
      if (n.ok()) pending_ = std::string_view(read_buffer_.get(), *n);
    }
    if (!n.ok()) return FailRecv(TransportError(n.status()));
    if (*n == 0) {
      first_arrived_.store(true, std::memory_order_release);
      if (decoder_.AtMessageBoundary()) return FailRecv(EndOfStream());
      return FailRecv(absl::InternalError("grpc: request body ended inside a message"));
    }
  }
}

absl::StatusOr<std::string_view> ServerCall::DecodeFrame(const Frame& frame) {
  if (!frame.compressed) return frame.payload;
  if (!options_.gzip_requests) {
    return FailRecv(
        absl::InternalError("grpc: compressed flag set with identity or empty encoding"));
  }
  // The compressed payload stays held (when it was gathered) while its inflated form grows.
  const size_t base = held_.has_value() ? held_->bytes() : 0;
  const auto reserve = [this, base](size_t n) {
    return !held_.has_value() || held_->TryResize(base + n);
  };
  if (absl::Status s =
          GzipDecompress(frame.payload, options_.max_receive_message_size, reserve, &inflated_);
      !s.ok()) {
    return FailRecv(s.code() == absl::StatusCode::kResourceExhausted
                        ? s
                        : absl::InternalError(absl::StrCat("grpc: ", s.message())));
  }
  return std::string_view(inflated_);
}

absl::Status ServerCall::FailRecv(absl::Status status) {
  recv_error_ = std::move(status);
  return recv_error_;
}

absl::Status ServerCall::TransportError(const absl::Status& status) {
  switch (status.code()) {
    case absl::StatusCode::kCancelled:
      // The stream was reset or the client went away: the call is over for everybody.
      context_.Cancel(absl::CancelledError("context canceled"));
      return context_.CancellationStatus();
    case absl::StatusCode::kUnavailable:
      context_.Cancel(absl::CancelledError("context canceled"));
      return status;
    default:
      return absl::InternalError(absl::StrCat("grpc: ", status.message()));
  }
}

void ServerCall::Finish(const absl::Status& status) {
  if (finished_) return;
  finished_ = true;
  if (!send_error_.ok()) return;
  PrepareHead();
  for (HeaderField& f : StatusTrailers(status)) {
    writer_.AddTrailer(std::move(f.first), std::move(f.second));
  }
  for (const Metadata::Entry& e : trailer_md_.entries()) {
    if (!IsReservedField(e.first)) writer_.AddTrailer(e.first, WireValue(e));
  }
  (void)writer_.Finish();
}

}  // namespace vornal::grpc
