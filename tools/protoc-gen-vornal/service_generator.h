#ifndef VORNAL_TOOLS_PROTOC_GEN_VORNAL_SERVICE_GENERATOR_H_
#define VORNAL_TOOLS_PROTOC_GEN_VORNAL_SERVICE_GENERATOR_H_

#include <cstdint>
#include <string>

#include "google/protobuf/compiler/code_generator.h"

namespace vornal::codegen {

// Generates the server side of every service of a schema file over our own call model
// (internal/grpc): `<file>.vornal.h` and `<file>.vornal.cc` with, per service `S`,
//   - the implementation interface `SServer`, one pure-virtual operation per RPC in
//     declaration order;
//   - per streaming RPC `M` the stream interface `S_MServer` (derived from
//     vornal::grpc::ServerStream, so that other transports can implement it) and
//     `S_MServerWrapper`, its implementation over a call's ServerStream;
//   - the service description `S_ServiceDesc` whose handlers decode, run the
//     interceptor and call the implementation;
//   - `RegisterSServer(registrar, impl)`.
// Files without services get no output.
class ServiceGenerator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context,
                std::string* error) const override;

  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

}  // namespace vornal::codegen

#endif  // VORNAL_TOOLS_PROTOC_GEN_VORNAL_SERVICE_GENERATOR_H_
