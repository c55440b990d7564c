#ifndef VORNAL_INTERNAL_GRPC_REFLECTION_SERVICE_H_
#define VORNAL_INTERNAL_GRPC_REFLECTION_SERVICE_H_

#include "grpc/reflection/v1alpha/reflection.vornal.h"

namespace vornal::grpc {

class GrpcServer;

// Server reflection (v1alpha) over the process's generated descriptor pool: the services
// registered with `server`, schema files by name, the file declaring a symbol or an
// extension, and the extension numbers of a message. A file is answered as its serialized
// FileDescriptorProto followed by those of every file it imports, directly or not. A
// request that cannot be answered gets an error response on the stream (NotFound for an
// unknown name, InvalidArgument for an empty request), and the stream goes on.
//
// Thread-safety: stateless beyond the server it lists; serves any number of streams.
class ServerReflectionService : public ::grpc::reflection::v1alpha::ServerReflectionServer {
 public:
  // `server` must outlive this service.
  explicit ServerReflectionService(const GrpcServer& server);

  absl::Status ServerReflectionInfo(
      ::grpc::reflection::v1alpha::ServerReflection_ServerReflectionInfoServer& stream) override;

  // The answer to one request.
  ::grpc::reflection::v1alpha::ServerReflectionResponse Answer(
      const ::grpc::reflection::v1alpha::ServerReflectionRequest& request) const;

 private:
  const GrpcServer& server_;
};

}  // namespace vornal::grpc

#endif  // VORNAL_INTERNAL_GRPC_REFLECTION_SERVICE_H_
