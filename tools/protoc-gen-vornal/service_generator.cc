#include "tools/protoc-gen-vornal/service_generator.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/compiler/cpp/names.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/io/printer.h"
#include "google/protobuf/io/zero_copy_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"

namespace vornal::codegen {
namespace {

namespace pb = ::google::protobuf;

using Vars = std::map<std::string, std::string>;

enum class Kind { kUnary, kClientStream, kServerStream, kBidi };

Kind KindOf(const pb::MethodDescriptor& method) {
  if (method.client_streaming()) {
    return method.server_streaming() ? Kind::kBidi : Kind::kClientStream;
  }
  return method.server_streaming() ? Kind::kServerStream : Kind::kUnary;
}

std::string StripProto(const std::string& name) {
  const std::string suffix = ".proto";
  if (name.size() > suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return name.substr(0, name.size() - suffix.size());
  }
  return name;
}

std::string HeaderGuard(const std::string& base) {
  std::string guard = "VORNAL_GENERATED_";
  for (char c : base) {
    guard += std::isalnum(static_cast<unsigned char>(c))
                 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                 : '_';
  }
  return guard + "_VORNAL_H_";
}

std::vector<std::string> PackageParts(const std::string& package) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : package) {
    if (c == '.') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

void OpenNamespaces(pb::io::Printer& p, const pb::FileDescriptor& file) {
  for (const std::string& part : PackageParts(file.package())) {
    p.Print("namespace $ns$ {\n", "ns", part);
  }
  p.Print("\n");
}

void CloseNamespaces(pb::io::Printer& p, const pb::FileDescriptor& file) {
  std::vector<std::string> parts = PackageParts(file.package());
  p.Print("\n");
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    p.Print("}  // namespace $ns$\n", "ns", *it);
  }
}

Vars MethodVars(const pb::ServiceDescriptor& service, const pb::MethodDescriptor& method) {
  return {
      {"service", service.name()},
      {"full_service", service.full_name()},
      {"method", method.name()},
      {"full_method", "/" + service.full_name() + "/" + method.name()},
      {"request", pb::compiler::cpp::QualifiedClassName(method.input_type())},
      {"request_full_name", method.input_type()->full_name()},
      {"response", pb::compiler::cpp::QualifiedClassName(method.output_type())},
      {"stream", service.name() + "_" + method.name() + "Server"},
  };
}

// ---------------------------------------------------------------------------------------
// Header

void PrintStreamInterface(pb::io::Printer& p, const Vars& vars, Kind kind) {
  p.Print(vars, "// The stream object of $full_method$.\n");
  p.Print(vars, "class $stream$ : public ::vornal::grpc::ServerStream {\n public:\n");
  if (kind == Kind::kClientStream || kind == Kind::kBidi) {
    p.Print(vars,
            "  // Receives the next message into a fresh request. At the end of the client's\n"
            "  // side it answers ::vornal::grpc::EndOfStream(); other receive errors come back\n"
            "  // unchanged.\n"
            "  virtual ::absl::StatusOr<$request$> Recv() = 0;\n");
  }
  if (kind == Kind::kClientStream) {
    p.Print(vars,
            "  // Sends the one response; the call then ends with the status that the\n"
            "  // operation returns.\n"
            "  virtual ::absl::Status SendAndClose(const $response$& response) = 0;\n");
  } else {
    p.Print(vars,
            "  // Sends one response; a send error comes back unchanged.\n"
            "  virtual ::absl::Status Send(const $response$& response) = 0;\n");
  }
  p.Print("};\n\n");
}

void PrintStreamWrapperDecl(pb::io::Printer& p, const Vars& vars, Kind kind) {
  p.Print(vars,
          "// $stream$ over the server stream of a gRPC call.\n"
          "class $stream$Wrapper final : public $stream$ {\n"
          " public:\n"
          "  explicit $stream$Wrapper(::vornal::grpc::ServerStream& stream) : stream_(stream) {}\n"
          "\n");
  if (kind == Kind::kClientStream || kind == Kind::kBidi) {
    p.Print(vars, "  ::absl::StatusOr<$request$> Recv() override;\n");
  }
  if (kind == Kind::kClientStream) {
    p.Print(vars, "  ::absl::Status SendAndClose(const $response$& response) override;\n");
  } else {
    p.Print(vars, "  ::absl::Status Send(const $response$& response) override;\n");
  }
  p.Print(
      "  ::vornal::grpc::CallContext& Context() override;\n"
      "  ::absl::Status SetHeader(const ::vornal::grpc::Metadata& md) override;\n"
      "  ::absl::Status SendHeader(const ::vornal::grpc::Metadata& md) override;\n"
      "  void SetTrailer(const ::vornal::grpc::Metadata& md) override;\n"
      "  ::absl::Status SendMsg(const ::google::protobuf::Message& msg) override;\n"
      "  ::absl::Status RecvMsg(::google::protobuf::Message* msg) override;\n"
      "\n"
      " private:\n"
      "  ::vornal::grpc::ServerStream& stream_;\n"
      "};\n\n");
}

void PrintServerInterface(pb::io::Printer& p, const pb::ServiceDescriptor& service) {
  p.Print(
      "// The implementation of $full$: one operation per RPC, in declaration order. Calls\n"
      "// arrive concurrently.\n"
      "class $name$Server {\n"
      " public:\n"
      "  virtual ~$name$Server() = default;\n\n",
      "full", service.full_name(), "name", service.name());
  for (int i = 0; i < service.method_count(); ++i) {
    const pb::MethodDescriptor& method = *service.method(i);
    Vars vars = MethodVars(service, method);
    switch (KindOf(method)) {
      case Kind::kUnary:
        p.Print(vars,
                "  virtual ::absl::StatusOr<$response$> $method$(\n"
                "      ::vornal::grpc::CallContext& ctx, const $request$& request) = 0;\n");
        break;
      case Kind::kServerStream:
        p.Print(vars,
                "  virtual ::absl::Status $method$(const $request$& request, $stream$& stream) = "
                "0;\n");
        break;
      case Kind::kClientStream:
      case Kind::kBidi:
        p.Print(vars, "  virtual ::absl::Status $method$($stream$& stream) = 0;\n");
        break;
    }
  }
  p.Print("};\n\n");
}

std::string GenerateHeader(const pb::FileDescriptor& file, const std::string& base) {
  std::string out;
  {
    pb::io::StringOutputStream stream(&out);
    pb::io::Printer p(&stream, '$');
    Vars vars = {{"file", file.name()}, {"guard", HeaderGuard(base)}, {"base", base}};
    p.Print(vars,
            "// Generated by protoc-gen-vornal from $file$. Do not edit.\n"
            "#ifndef $guard$\n"
            "#define $guard$\n"
            "\n"
            "#include \"absl/status/status.h\"\n"
            "#include \"absl/status/statusor.h\"\n"
            "#include \"internal/grpc/call_context.h\"\n"
            "#include \"internal/grpc/metadata.h\"\n"
            "#include \"internal/grpc/server_stream.h\"\n"
            "#include \"internal/grpc/service_desc.h\"\n"
            "#include \"$base$.pb.h\"\n"
            "\n");
    OpenNamespaces(p, file);
    for (int s = 0; s < file.service_count(); ++s) {
      const pb::ServiceDescriptor& service = *file.service(s);
      for (int i = 0; i < service.method_count(); ++i) {
        const pb::MethodDescriptor& method = *service.method(i);
        Kind kind = KindOf(method);
        if (kind == Kind::kUnary) continue;
        Vars mvars = MethodVars(service, method);
        PrintStreamInterface(p, mvars, kind);
        PrintStreamWrapperDecl(p, mvars, kind);
      }
      PrintServerInterface(p, service);
      p.Print(
          "// The description by which $full$ is registered with the gRPC server; its\n"
          "// metadata is the schema file's path.\n"
          "extern const ::vornal::grpc::ServiceDesc $name$_ServiceDesc;\n"
          "\n"
          "// Registers `impl`, which must outlive the registrar, as the implementation of\n"
          "// $full$.\n"
          "void Register$name$Server(::vornal::grpc::ServiceRegistrar& registrar, $name$Server* "
          "impl);\n\n",
          "full", service.full_name(), "name", service.name());
    }
    CloseNamespaces(p, file);
    p.Print(vars, "\n#endif  // $guard$\n");
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Source

void PrintStreamWrapperDefs(pb::io::Printer& p, const Vars& vars, Kind kind) {
  if (kind == Kind::kClientStream || kind == Kind::kBidi) {
    p.Print(vars,
            "::absl::StatusOr<$request$> $stream$Wrapper::Recv() {\n"
            "  $request$ request;\n"
            "  if (::absl::Status status = stream_.RecvMsg(&request); !status.ok()) return "
            "status;\n"
            "  return request;\n"
            "}\n\n");
  }
  if (kind == Kind::kClientStream) {
    p.Print(vars,
            "::absl::Status $stream$Wrapper::SendAndClose(const $response$& response) {\n"
            "  return stream_.SendMsg(response);\n"
            "}\n\n");
  } else {
    p.Print(vars,
            "::absl::Status $stream$Wrapper::Send(const $response$& response) {\n"
            "  return stream_.SendMsg(response);\n"
            "}\n\n");
  }
  p.Print(vars,
          "::vornal::grpc::CallContext& $stream$Wrapper::Context() { return stream_.Context(); }\n"
          "\n"
          "::absl::Status $stream$Wrapper::SetHeader(const ::vornal::grpc::Metadata& md) {\n"
          "  return stream_.SetHeader(md);\n"
          "}\n"
          "\n"
          "::absl::Status $stream$Wrapper::SendHeader(const ::vornal::grpc::Metadata& md) {\n"
          "  return stream_.SendHeader(md);\n"
          "}\n"
          "\n"
          "void $stream$Wrapper::SetTrailer(const ::vornal::grpc::Metadata& md) {\n"
          "  stream_.SetTrailer(md);\n"
          "}\n"
          "\n"
          "::absl::Status $stream$Wrapper::SendMsg(const ::google::protobuf::Message& msg) {\n"
          "  return stream_.SendMsg(msg);\n"
          "}\n"
          "\n"
          "::absl::Status $stream$Wrapper::RecvMsg(::google::protobuf::Message* msg) {\n"
          "  return stream_.RecvMsg(msg);\n"
          "}\n\n");
}

void PrintUnaryHandler(pb::io::Printer& p, const Vars& vars) {
  // Decoding comes first and its failure answers without the interceptor; the
  // interceptor then decides whether, and with which context, the operation runs.
  p.Print(vars,
          "::vornal::grpc::UnaryResult $service$_$method$_Handler(\n"
          "    void* server, ::vornal::grpc::CallContext& ctx, ::vornal::grpc::Decoder decode,\n"
          "    const ::vornal::grpc::UnaryServerInterceptor* interceptor) {\n"
          "  auto* impl = static_cast<$service$Server*>(server);\n"
          "  auto request = ::std::make_unique<$request$>();\n"
          "  if (::absl::Status status = decode(request.get()); !status.ok()) return status;\n"
          "  if (interceptor == nullptr || !*interceptor) {\n"
          "    return ToUnaryResult(impl->$method$(ctx, *request));\n"
          "  }\n"
          "  const ::vornal::grpc::UnaryServerInfo info{server, \"$full_method$\"};\n"
          "  const ::vornal::grpc::UnaryHandler handler =\n"
          "      [impl](::vornal::grpc::CallContext& handler_ctx,\n"
          "             const ::google::protobuf::Message& message) -> "
          "::vornal::grpc::UnaryResult {\n"
          "    const auto* typed = dynamic_cast<const $request$*>(&message);\n"
          "    if (typed == nullptr) {\n"
          "      return WrongRequestType(\"$full_method$\", \"$request_full_name$\", message);\n"
          "    }\n"
          "    return ToUnaryResult(impl->$method$(handler_ctx, *typed));\n"
          "  };\n"
          "  return (*interceptor)(ctx, *request, info, handler);\n"
          "}\n\n");
}

void PrintStreamHandler(pb::io::Printer& p, const Vars& vars, Kind kind) {
  p.Print(vars,
          "::absl::Status $service$_$method$_Handler(void* server, "
          "::vornal::grpc::ServerStream& stream) {\n"
          "  auto* impl = static_cast<$service$Server*>(server);\n");
  if (kind == Kind::kServerStream) {
    // Exactly one request is received before the operation runs.
    p.Print(vars,
            "  auto request = ::std::make_unique<$request$>();\n"
            "  if (::absl::Status status = stream.RecvMsg(request.get()); !status.ok()) {\n"
            "    return status;\n"
            "  }\n"
            "  $stream$Wrapper wrapped(stream);\n"
            "  return impl->$method$(*request, wrapped);\n"
            "}\n\n");
  } else {
    // Nothing is received first: the operation drives the stream.
    p.Print(vars,
            "  $stream$Wrapper wrapped(stream);\n"
            "  return impl->$method$(wrapped);\n"
            "}\n\n");
  }
}

void PrintServiceDesc(pb::io::Printer& p, const pb::ServiceDescriptor& service,
                      const pb::FileDescriptor& file) {
  Vars svars = {
      {"service", service.name()}, {"full_service", service.full_name()}, {"file", file.name()}};
  bool any_unary = false;
  bool any_stream = false;
  for (int i = 0; i < service.method_count(); ++i) {
    (KindOf(*service.method(i)) == Kind::kUnary ? any_unary : any_stream) = true;
  }
  if (any_unary) {
    p.Print(svars, "constexpr ::vornal::grpc::MethodDesc k$service$Methods[] = {\n");
    for (int i = 0; i < service.method_count(); ++i) {
      const pb::MethodDescriptor& method = *service.method(i);
      if (KindOf(method) != Kind::kUnary) continue;
      p.Print(MethodVars(service, method), "    {\"$method$\", &$service$_$method$_Handler},\n");
    }
    p.Print("};\n\n");
  }
  if (any_stream) {
    p.Print(svars, "constexpr ::vornal::grpc::StreamDesc k$service$Streams[] = {\n");
    for (int i = 0; i < service.method_count(); ++i) {
      const pb::MethodDescriptor& method = *service.method(i);
      if (KindOf(method) == Kind::kUnary) continue;
      Vars vars = MethodVars(service, method);
      vars["server_streams"] = method.server_streaming() ? "true" : "false";
      vars["client_streams"] = method.client_streaming() ? "true" : "false";
      p.Print(vars,
              "    {\"$method$\", &$service$_$method$_Handler, /*server_streams=*/$server_streams$,"
              "\n     /*client_streams=*/$client_streams$},\n");
    }
    p.Print("};\n\n");
  }
  svars["methods"] = any_unary ? "k" + service.name() + "Methods" : "{}";
  svars["streams"] = any_stream ? "k" + service.name() + "Streams" : "{}";
  p.Print(svars, "}  // namespace\n\n");
  p.Print(svars,
          "constinit const ::vornal::grpc::ServiceDesc $service$_ServiceDesc{\n"
          "    \"$full_service$\", $methods$, $streams$, \"$file$\"};\n"
          "\n"
          "void Register$service$Server(::vornal::grpc::ServiceRegistrar& registrar,\n"
          "    $service$Server* impl) {\n"
          "  registrar.RegisterService($service$_ServiceDesc, impl);\n"
          "}\n\n");
}

std::string GenerateSource(const pb::FileDescriptor& file, const std::string& base) {
  std::string out;
  {
    pb::io::StringOutputStream stream(&out);
    pb::io::Printer p(&stream, '$');
    Vars vars = {{"file", file.name()}, {"base", base}};
    p.Print(vars,
            "// Generated by protoc-gen-vornal from $file$. Do not edit.\n"
            "#include \"$base$.vornal.h\"\n"
            "\n"
            "#include <memory>\n"
            "#include <string>\n"
            "#include <utility>\n"
            "\n"
            "#include \"google/protobuf/message.h\"\n"
            "\n");
    OpenNamespaces(p, file);
    for (int s = 0; s < file.service_count(); ++s) {
      const pb::ServiceDescriptor& service = *file.service(s);
      for (int i = 0; i < service.method_count(); ++i) {
        const pb::MethodDescriptor& method = *service.method(i);
        Kind kind = KindOf(method);
        if (kind != Kind::kUnary) PrintStreamWrapperDefs(p, MethodVars(service, method), kind);
      }
    }
    p.Print(
        "namespace {\n"
        "\n"
        "template <typename Response>\n"
        "::vornal::grpc::UnaryResult ToUnaryResult(::absl::StatusOr<Response> result) {\n"
        "  if (!result.ok()) return ::std::move(result).status();\n"
        "  return ::vornal::grpc::MessagePtr(new Response(*::std::move(result)));\n"
        "}\n"
        "\n"
        "// An interceptor that hands a handler another request type than its method's is a\n"
        "// programming error; it is answered, not trusted.\n"
        "[[maybe_unused]] ::absl::Status WrongRequestType(const char* full_method,\n"
        "    const char* want, const ::google::protobuf::Message& got) {\n"
        "  return ::absl::InternalError(::std::string(\"handler of \") + full_method +\n"
        "                               \" expects \" + want + \", got \" + got.GetTypeName());\n"
        "}\n"
        "\n");
    for (int s = 0; s < file.service_count(); ++s) {
      const pb::ServiceDescriptor& service = *file.service(s);
      if (s > 0) p.Print("namespace {\n\n");
      for (int i = 0; i < service.method_count(); ++i) {
        const pb::MethodDescriptor& method = *service.method(i);
        Kind kind = KindOf(method);
        Vars mvars = MethodVars(service, method);
        if (kind == Kind::kUnary) {
          PrintUnaryHandler(p, mvars);
        } else {
          PrintStreamHandler(p, mvars, kind);
        }
      }
      PrintServiceDesc(p, service, file);
    }
    CloseNamespaces(p, file);
  }
  return out;
}

bool WriteFile(pb::compiler::GeneratorContext* context, const std::string& name,
               const std::string& contents, std::string* error) {
  std::unique_ptr<pb::io::ZeroCopyOutputStream> output(context->Open(name));
  void* data = nullptr;
  int size = 0;
  size_t written = 0;
  while (written < contents.size()) {
    if (!output->Next(&data, &size)) {
      *error = "cannot write " + name;
      return false;
    }
    size_t n = std::min(static_cast<size_t>(size), contents.size() - written);
    std::memcpy(data, contents.data() + written, n);
    written += n;
    if (n < static_cast<size_t>(size)) output->BackUp(size - static_cast<int>(n));
  }
  return true;
}

}  // namespace

bool ServiceGenerator::Generate(const pb::FileDescriptor* file, const std::string& parameter,
                                pb::compiler::GeneratorContext* context, std::string* error) const {
  if (!parameter.empty()) {
    *error = "protoc-gen-vornal takes no parameters, got \"" + parameter + "\"";
    return false;
  }
  if (file->service_count() == 0) return true;
  const std::string base = StripProto(file->name());
  return WriteFile(context, base + ".vornal.h", GenerateHeader(*file, base), error) &&
         WriteFile(context, base + ".vornal.cc", GenerateSource(*file, base), error);
}

}  // namespace vornal::codegen
