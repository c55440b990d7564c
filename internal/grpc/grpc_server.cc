#include "internal/grpc/grpc_server.h"

#include <google/protobuf/message.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "internal/grpc/binary_header.h"
#include "internal/grpc/grpc_timeout.h"
#include "internal/grpc/message_nesting.h"
#include "internal/grpc/server_call.h"
#include "internal/grpc/status_trailers.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/sched/timer_service.h"
#include "pkg/log/log.h"

namespace vornal::grpc {
namespace {

constexpr char kFirstMessageLate[] = "grpc: the request message did not come in time";

void BadRequest(http::ResponseWriter& writer, std::string_view why) {
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writer.Header().Set("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(400);
  (void)writer.Write(why);
  (void)writer.Write("\n");
}

// Request headers that belong to the transport, not to the call's metadata.
bool IsTransportHeader(std::string_view name) {
  return name.empty() || name[0] == ':' || name == "te" || name == "grpc-timeout" ||
         name == "grpc-encoding" || name == "grpc-accept-encoding" || name == "content-length";
}

absl::StatusOr<Metadata> MetadataFromHeaders(const http::HeaderList& headers) {
  Metadata md;
  for (const auto& [name, value] : headers) {
    if (IsTransportHeader(name)) continue;
    if (IsBinaryHeader(name)) {
      absl::StatusOr<std::string> bytes = DecodeBinaryHeader(value);
      if (!bytes.ok()) {
        return absl::InternalError(absl::StrCat("grpc: malformed binary metadata ", name));
      }
      md.Add(name, *std::move(bytes));
    } else {
      md.Add(name, value);
    }
  }
  return md;
}

// The status a call ends with once its context is cancelled: what the handler returned,
// unless the deadline passed first.
absl::Status FinalStatus(const CallContext& ctx, absl::Status status) {
  if (IsEndOfStream(status)) {
    // A handler that hands back the end-of-stream marker returned no gRPC status.
    status = absl::UnknownError("EOF");
  }
  if (ctx.IsCancelled()) {
    absl::Status why = ctx.CancellationStatus();
    if (why.code() == absl::StatusCode::kDeadlineExceeded) return why;
  }
  return status;
}

}  // namespace

GrpcServer::GrpcServer(Options options, sched::TimerService& timers)
    : options_(std::move(options)), timers_(timers) {}

GrpcServer::~GrpcServer() = default;

void GrpcServer::RegisterService(const ServiceDesc& desc, void* impl) {
  const std::string name(desc.service_name);
  if (!services_by_name_.emplace(name, &desc).second) {
    log::Fatal("grpc: duplicate service registration", {{"service", name}});
  }
  services_.push_back(&desc);
  for (const MethodDesc& m : desc.methods) {
    Method& method = methods_[absl::StrCat("/", name, "/", std::string(m.method_name))];
    method.unary = &m;
    method.impl = impl;
    method.full_method = absl::StrCat("/", name, "/", std::string(m.method_name));
  }
  for (const StreamDesc& s : desc.streams) {
    Method& method = methods_[absl::StrCat("/", name, "/", std::string(s.stream_name))];
    method.stream = &s;
    method.impl = impl;
    method.full_method = absl::StrCat("/", name, "/", std::string(s.stream_name));
    method.stream_handler = [fn = s.handler](void* server, ServerStream& stream) {
      return fn(server, stream);
    };
  }
}

http::Handler GrpcServer::AsHandler() const {
  return
      [this](http::Request& request, http::ResponseWriter& writer) { ServeHttp(request, writer); };
}

http::DispatchWait GrpcServer::DispatchWaitPolicy() const {
  return [this](const http::Request& request) {
    const absl::Duration wait = options_.first_message_timeout;
    if (wait <= absl::ZeroDuration() || request.Method() != "POST" ||
        !request.Header("content-type").starts_with("application/grpc")) {
      return absl::ZeroDuration();
    }
    auto it = methods_.find(request.RawPath());
    if (it == methods_.end()) return absl::ZeroDuration();
    const Method& method = it->second;
    if (method.unary == nullptr && method.stream->client_streams) return absl::ZeroDuration();
    // A shorter deadline of the caller's bounds the call's task by itself.
    if (const std::string* value = request.Headers().Find("grpc-timeout"); value != nullptr) {
      absl::StatusOr<std::chrono::nanoseconds> timeout = ParseGrpcTimeout(*value);
      if (!timeout.ok() || absl::FromChrono(*timeout) < wait) return absl::ZeroDuration();
    }
    return wait;
  };
}

http::ExpiredWaitAnswer GrpcServer::ExpiredWaitAnswerPolicy() const {
  return [](const http::Request&, std::string_view body) {
    std::vector<std::pair<std::string, std::string>> fields;
    // A whole message (its 5-byte prefix and the length it gives) starts the call after all.
    if (body.size() >= 5) {
      const uint32_t length = (uint32_t{static_cast<uint8_t>(body[1])} << 24) |
                              (uint32_t{static_cast<uint8_t>(body[2])} << 16) |
                              (uint32_t{static_cast<uint8_t>(body[3])} << 8) |
                              uint32_t{static_cast<uint8_t>(body[4])};
      if (body.size() - 5 >= length) return fields;
    }
    fields.emplace_back(":status", "200");
    fields.emplace_back("content-type", "application/grpc");
    for (HeaderField& field : StatusTrailers(absl::DeadlineExceededError(kFirstMessageLate))) {
      fields.emplace_back(std::move(field.first), std::move(field.second));
    }
    return fields;
  };
}

absl::Status GrpcServer::FindMethod(const std::string& path, const Method** method) const {
  auto it = methods_.find(path);
  if (it != methods_.end()) {
    *method = &it->second;
    return absl::OkStatus();
  }
  *method = nullptr;
  const size_t slash = path.find('/', 1);
  if (path.size() < 2 || path[0] != '/' || slash == std::string::npos) {
    return absl::UnimplementedError(absl::StrCat("malformed method name: \"", path, "\""));
  }
  const std::string service = path.substr(1, slash - 1);
  if (!services_by_name_.contains(service)) {
    return absl::UnimplementedError(absl::StrCat("unknown service ", service));
  }
  return absl::UnimplementedError(
      absl::StrCat("unknown method ", path.substr(slash + 1), " for service ", service));
}

absl::Status GrpcServer::ReadCallHeaders(const http::Request& request, CallContext& ctx,
                                         ServerCall::Options& options,
                                         std::optional<std::chrono::nanoseconds>& timeout) {
  const std::string_view encoding = request.Header("grpc-encoding");
  if (encoding == "gzip") {
    options.gzip_requests = true;
    options.gzip_responses = true;
  } else if (!encoding.empty() && encoding != "identity") {
    return absl::UnimplementedError(absl::StrCat(
        "grpc: Decompressor is not installed for grpc-encoding \"", std::string(encoding), "\""));
  }
  if (const std::string* value = request.Headers().Find("grpc-timeout"); value != nullptr) {
    absl::StatusOr<std::chrono::nanoseconds> parsed = ParseGrpcTimeout(*value);
    if (!parsed.ok()) {
      return absl::InternalError(absl::StrCat("grpc: malformed grpc-timeout: ", *value));
    }
    const auto now = CallContext::Clock::now();
    // A timeout past what the clock can hold is no deadline at all.
    if (*parsed < CallContext::Clock::time_point::max() - now) {
      timeout = *parsed;
      ctx.set_deadline(now + std::chrono::duration_cast<CallContext::Clock::duration>(*parsed));
    }
  }
  absl::StatusOr<Metadata> md = MetadataFromHeaders(request.Headers());
  if (!md.ok()) return md.status();
  ctx.set_metadata(*std::move(md));
  return absl::OkStatus();
}

void GrpcServer::ServeHttp(http::Request& request, http::ResponseWriter& writer) const {
  if (!request.IsHttp2()) return BadRequest(writer, "gRPC requires HTTP/2");
  if (request.Method() != "POST") return BadRequest(writer, "invalid gRPC request method");
  if (!request.Header("content-type").starts_with("application/grpc")) {
    return BadRequest(writer, "invalid gRPC request content-type");
  }

  // Refusals before the call runs are answered trailers-only.
  const std::string& path = request.RawPath();
  const Method* method = nullptr;
  absl::Status refusal = FindMethod(path, &method);
  ServerCall::Options call_options;
  call_options.max_receive_message_size = options_.max_receive_message_size;
  call_options.held_bytes = options_.held_bytes;
  // Server streams push each message as it is sent; a single answer waits for the trailers
  // and leaves with them.
  call_options.flush_each_message =
      method != nullptr && method->stream != nullptr && method->stream->server_streams;
  CallContext ctx;
  ctx.set_method(path).set_peer(request.RemoteAddress()).set_connection_id(request.ConnectionID());
  std::optional<std::chrono::nanoseconds> timeout;
  if (refusal.ok()) refusal = ReadCallHeaders(request, ctx, call_options, timeout);

  ServerCall call(request, writer, std::move(ctx), call_options);
  if (!refusal.ok()) return call.Finish(refusal);
  if (timeout.has_value() && timeout->count() <= 0) {
    return call.Finish(absl::DeadlineExceededError("context deadline exceeded"));
  }

  // Cancellation: the client's reset or departure, and the deadline. Both callbacks are
  // dropped before the call ends, however it ends (a handler that throws included), and
  // dropping waits for one that runs, so they may point at the call's context.
  const CallContext* context = &call.Context();
  const sched::Cancellation::Id reset_id = request.cancellation().Register(
      [context]() { context->Cancel(absl::CancelledError("context canceled")); });
  sched::TimerService::Id timer_id = 0;
  sched::TimerService::Id first_message_id = 0;
  const absl::Cleanup drop_callbacks = [this, &request, reset_id, &timer_id, &first_message_id] {
    if (timer_id != 0) timers_.Cancel(timer_id);
    if (first_message_id != 0) timers_.Cancel(first_message_id);
    request.cancellation().Unregister(reset_id);
  };
  if (timeout.has_value()) {
    // Past the deadline the call also stops reading and waiting on flow control, so a
    // handler blocked on a peer that neither sends nor resets gets to answer.
    http::Request* http_request = &request;
    timer_id = timers_.After(absl::FromChrono(*timeout), [context, http_request]() {
      context->Cancel(absl::DeadlineExceededError("context deadline exceeded"));
      http_request->cancellation().Cancel();
    });
  }

  // A call that waits for its one request message holds a task before the interceptor
  // could refuse it: that wait is bounded for every caller.
  const bool single_request = method->unary != nullptr || !method->stream->client_streams;
  const auto first_message = absl::ToChronoNanoseconds(options_.first_message_timeout);
  if (single_request && first_message.count() > 0 &&
      (!timeout.has_value() || *timeout > first_message)) {
    http::Request* http_request = &request;
    const ServerCall* call_ptr = &call;
    // Counted from the request's arrival: the server may have waited for the message before
    // it started the call.
    const auto waited = std::chrono::steady_clock::now() - request.ReceivedAt();
    const absl::Duration left =
        std::max(absl::ZeroDuration(), options_.first_message_timeout - absl::FromChrono(waited));
    first_message_id = timers_.After(left, [context, http_request, call_ptr]() {
      if (call_ptr->FirstMessageArrived()) return;
      context->Cancel(absl::DeadlineExceededError(kFirstMessageLate));
      http_request->cancellation().Cancel();
    });
  }

  if (method->unary != nullptr) {
    RunUnary(*method, call);
  } else {
    RunStream(*method, call);
  }
}

void GrpcServer::RunUnary(const Method& method, ServerCall& call) const {
  absl::StatusOr<std::string_view> payload = call.RecvPayload();
  absl::Status status;
  if (!payload.ok() && IsEndOfStream(payload.status())) {
    status = absl::InternalError("grpc: received no request message");
  } else if (!payload.ok()) {
    status = payload.status();
  } else {
    const std::string_view bytes = *payload;
    // The payload and what its parse makes stay held for the caller until the call ends.
    auto decode = [bytes, &call](google::protobuf::Message* request) {
      if (absl::Status held = call.HoldParse(*request->GetDescriptor(), bytes); !held.ok()) {
        return held;
      }
      if (!request->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return absl::InternalError("grpc: error unmarshalling request");
      }
      return absl::OkStatus();
    };
    const UnaryServerInterceptor* interceptor =
        options_.unary_interceptor ? &options_.unary_interceptor : nullptr;
    UnaryResult result = method.unary->handler(method.impl, call.Context(), decode, interceptor);
    if (!result.ok()) {
      status = result.status();
    } else if (*result == nullptr) {
      status = absl::InternalError("grpc: handler returned no response");
    } else if (!call.Context().IsCancelled() && !call.answer_sent()) {
      status = call.SendMsg(**result);
    }
  }
  call.Finish(FinalStatus(call.Context(), std::move(status)));
}

void GrpcServer::RunStream(const Method& method, ServerCall& call) const {
  absl::Status status;
  if (options_.stream_interceptor) {
    const StreamServerInfo info{method.full_method, method.stream->client_streams,
                                method.stream->server_streams};
    status = options_.stream_interceptor(method.impl, call, info, method.stream_handler);
  } else {
    status = method.stream->handler(method.impl, call);
  }
  call.Finish(FinalStatus(call.Context(), std::move(status)));
}

}  // namespace vornal::grpc
