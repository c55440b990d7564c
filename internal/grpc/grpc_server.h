#ifndef VORNAL_INTERNAL_GRPC_GRPC_SERVER_H_
#define VORNAL_INTERNAL_GRPC_GRPC_SERVER_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "internal/grpc/server_call.h"
#include "internal/grpc/service_desc.h"
#include "internal/http/handler.h"

namespace vornal::budget {
class HeldBytes;
}  // namespace vornal::budget

namespace vornal::http {
class Request;
class ResponseWriter;
}  // namespace vornal::http

namespace vornal::sched {
class TimerService;
}  // namespace vornal::sched

namespace vornal::grpc {

// Our gRPC server: the registered services and the two interceptors, served as an HTTP
// handler on the router rather than on a listener of its own.
//
// Each request under a mounted prefix is one call, run on the request's own task: the
// method is looked up by its exact path, the call's metadata, deadline ("grpc-timeout")
// and message encoding are taken from the request headers, and the handler of the
// method's table runs (unary methods through the unary interceptor, streams through the
// stream interceptor) over blocking receive and send. The answer is the message stream
// and the status in the trailers; a call refused before it runs is answered trailers-only.
// A request that is no gRPC call (not HTTP/2, not POST, a content type not beginning with
// "application/grpc") gets HTTP 400.
//
// The call's context is cancelled when the client resets the stream or goes away and
// when its deadline passes; a call whose deadline passed ends with DeadlineExceeded.
//
// Thread-safety: RegisterService() only while the process is assembled, before the first
// request; serving is then safe from any number of tasks (the tables are read-only).
class GrpcServer : public ServiceRegistrar {
 public:
  struct Options {
    // Longest request message accepted (compressed or decompressed); longer ones end the
    // call with ResourceExhausted. Response messages have no limit.
    size_t max_receive_message_size = 4 * 1024 * 1024;
    // A unary or server-streaming call whose request message has not come
    // within this (or its own deadline, when sooner) ends with
    // DeadlineExceeded, before any interceptor sees it; zero for no bound.
    absl::Duration first_message_timeout = absl::Seconds(10);
    // Where each call's received messages are counted (see ServerCall::Options); null
    // counts nothing.
    budget::HeldBytes* held_bytes = nullptr;
    // Runs around every unary method; empty for none.
    UnaryServerInterceptor unary_interceptor;
    // Runs around every stream method; empty for none.
    StreamServerInterceptor stream_interceptor;
  };

  // `timers` drives deadlines; it must outlive the server.
  GrpcServer(Options options, sched::TimerService& timers);
  ~GrpcServer() override;

  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // REQUIRES: `desc` (a generated description, static) and `impl` outlive the server; no
  // service is registered twice.
  void RegisterService(const ServiceDesc& desc, void* impl) override;

  // The registered services, in the order registered.
  const std::vector<const ServiceDesc*>& Services() const { return services_; }

  // Serves one HTTP request as a gRPC call.
  void ServeHttp(http::Request& request, http::ResponseWriter& writer) const;
  // A router handler serving through this server, which must outlive it.
  http::Handler AsHandler() const;
  // For the HTTP server's options: a call that takes one request message
  // (unary or server-streaming) starts its handler once that message is in,
  // waiting up to the first-message time-out (see http::DispatchWait), so a
  // client that holds its message back holds no task.
  http::DispatchWait DispatchWaitPolicy() const;
  // For the HTTP server's options: a call whose wait of DispatchWaitPolicy ran out before its
  // message came in whole is answered DeadlineExceeded from the I/O thread, as its handler
  // would answer it (see http::ExpiredWaitAnswer).
  http::ExpiredWaitAnswer ExpiredWaitAnswerPolicy() const;

 private:
  struct Method {
    const MethodDesc* unary = nullptr;   // set for unary methods
    const StreamDesc* stream = nullptr;  // set for stream methods
    void* impl = nullptr;
    std::string full_method;
    StreamHandler stream_handler;
  };

  // The method of `path`, or the Unimplemented status that answers it.
  absl::Status FindMethod(const std::string& path, const Method** method) const;
  // Takes the message encoding, the deadline and the metadata from the request headers.
  static absl::Status ReadCallHeaders(const http::Request& request, CallContext& ctx,
                                      ServerCall::Options& options,
                                      std::optional<std::chrono::nanoseconds>& timeout);
  void RunUnary(const Method& method, ServerCall& call) const;
  void RunStream(const Method& method, ServerCall& call) const;

  const Options options_;
  sched::TimerService& timers_;
  std::vector<const ServiceDesc*> services_;
  // By full method path, "/vornal.user.v1.User/Noop" (exact, case-sensitive).
  absl::flat_hash_map<std::string, Method> methods_;
  absl::flat_hash_map<std::string, const ServiceDesc*> services_by_name_;
};

}  // namespace vornal::grpc

#endif  // VORNAL_INTERNAL_GRPC_GRPC_SERVER_H_
