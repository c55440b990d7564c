#ifndef VORNAL_INTERNAL_GRPC_SERVICE_DESC_H_
#define VORNAL_INTERNAL_GRPC_SERVICE_DESC_H_

// The description by which a service is registered with our gRPC server: its name, its
// unary method table and its stream table. Our protoc plugin generates one per service
// (User_ServiceDesc, Agent_ServiceDesc, ...) with handlers that decode, run the
// interceptor and call the implementation in the order the dispatch rules fix:
//   unary:          decode first (a decode failure answers without the interceptor), then
//                   the unary interceptor, which decides whether and with which context
//                   the implementation runs;
//   server stream:  exactly one request received before the implementation runs;
//   client / bidi:  nothing received first.
// Stream handlers call no interceptor: the server wraps them in its stream interceptor.

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "internal/grpc/call_context.h"
#include "internal/grpc/server_stream.h"

namespace google::protobuf {
class Message;
}

namespace vornal::grpc {

using MessagePtr = std::unique_ptr<google::protobuf::Message>;
using UnaryResult = absl::StatusOr<MessagePtr>;

struct UnaryServerInfo {
  void* server;                  // the implementation object
  std::string_view full_method;  // "/vornal.user.v1.User/CreateAccount"
};

struct StreamServerInfo {
  std::string_view full_method;
  bool is_client_stream;
  bool is_server_stream;
};

// Calls the implementation's operation with a context and a request of the method's type.
using UnaryHandler =
    std::function<UnaryResult(CallContext& ctx, const google::protobuf::Message& request)>;
// May refuse the call (returning an error) or call `handler`, with a context of its choice.
using UnaryServerInterceptor =
    std::function<UnaryResult(CallContext& ctx, const google::protobuf::Message& request,
                              const UnaryServerInfo& info, const UnaryHandler& handler)>;

// Runs a stream method's implementation over `stream`.
using StreamHandler = std::function<absl::Status(void* server, ServerStream& stream)>;
// May refuse the call or run `handler`, possibly over a wrapped stream with another context.
using StreamServerInterceptor =
    std::function<absl::Status(void* server, ServerStream& stream, const StreamServerInfo& info,
                               const StreamHandler& handler)>;

// Fills a fresh request message from the call's payload.
using Decoder = absl::FunctionRef<absl::Status(google::protobuf::Message* request)>;

struct MethodDesc {
  std::string_view method_name;  // as declared: "I2cFindBusses"
  // REQUIRES: `server` points to the service's implementation interface.
  // `interceptor` may be null.
  UnaryResult (*handler)(void* server, CallContext& ctx, Decoder decode,
                         const UnaryServerInterceptor* interceptor);
};

struct StreamDesc {
  std::string_view stream_name;
  absl::Status (*handler)(void* server, ServerStream& stream);
  bool server_streams;
  bool client_streams;
};

struct ServiceDesc {
  std::string_view service_name;  // "vornal.user.v1.User"
  std::span<const MethodDesc> methods;
  std::span<const StreamDesc> streams;
  std::string_view metadata;  // the schema file's path
};

// Where services are registered: our gRPC server, or a test double.
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  // REQUIRES: `impl` is the implementation interface the description's handlers expect,
  // and outlives the registrar. The generated RegisterXxxServer() functions check the type.
  virtual void RegisterService(const ServiceDesc& desc, void* impl) = 0;
};

}  // namespace vornal::grpc

#endif  // VORNAL_INTERNAL_GRPC_SERVICE_DESC_H_
