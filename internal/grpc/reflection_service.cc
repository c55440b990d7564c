/*
 * Answers gRPC reflection requests on a stream, one response per request and in the order they
 * came. The stream loop receives a request, has Answer build the response and sends it before
 * reading the next. Answer takes service names from the server and looks everything else up in the
 * generated descriptor pool, so it describes only schemas linked into the process. A failed lookup
 * becomes an error inside the response, while a failed receive or send ends the whole call.
 */
#include "internal/grpc/reflection_service.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "internal/grpc/grpc_server.h"

namespace vornal::grpc {
namespace {

namespace refl = ::grpc::reflection::v1alpha;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// The error shares a oneof with the other kinds of answer, so setting it makes it the response's
// one answer. The code travels as its number, such as 5 for NotFound.
void SetError(refl::ServerReflectionResponse& response, absl::StatusCode code,
              const std::string& message) {
  refl::ErrorResponse* error = response.mutable_error_response();
  error->set_error_code(static_cast<int>(code));
  error->set_error_message(message);
}

// The file first, then every file it imports, directly or not, each once.
void AddFileWithDependencies(const FileDescriptor* file, refl::ServerReflectionResponse& response) {
  refl::FileDescriptorResponse* out = response.mutable_file_descriptor_response();
  // A file enters `seen` when it is queued, not when it is written, so a shared import is queued
  // once. If a imports b and c, and both import d, the output is a, b, c, d.
  std::set<const FileDescriptor*> seen{file};
  std::deque<const FileDescriptor*> queue{file};
  while (!queue.empty()) {
    const FileDescriptor* next = queue.front();
    queue.pop_front();
    google::protobuf::FileDescriptorProto proto;
    next->CopyTo(&proto);
    proto.SerializeToString(out->add_file_descriptor_proto());
    for (int i = 0; i < next->dependency_count(); ++i) {
      const FileDescriptor* dep = next->dependency(i);
      if (seen.insert(dep).second) queue.push_back(dep);
    }
  }
}

}  // namespace

// Only the reference is kept: newGrpcServer registers the services after this object is built, and
// Services() is read anew at each list request.
ServerReflectionService::ServerReflectionService(const GrpcServer& server) : server_(server) {}

absl::Status ServerReflectionService::ServerReflectionInfo(
    refl::ServerReflection_ServerReflectionInfoServer& stream) {
  for (;;) {
    absl::StatusOr<refl::ServerReflectionRequest> request = stream.Recv();
    if (!request.ok()) {
      // The client closing its side is the normal end of the stream and yields OK.
      return IsEndOfStream(request.status()) ? absl::OkStatus() : request.status();
    }
    if (absl::Status s = stream.Send(Answer(*request)); !s.ok()) return s;
  }
}

refl::ServerReflectionResponse ServerReflectionService::Answer(
    const refl::ServerReflectionRequest& request) const {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  refl::ServerReflectionResponse response;
  // The host and the request are echoed in every response, errors included, so the client can tell
  // what is being answered.
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;
  switch (request.message_request_case()) {
    case refl::ServerReflectionRequest::kListServices: {
      refl::ListServiceResponse* list = response.mutable_list_services_response();
      for (const ServiceDesc* desc : server_.Services()) {
        list->add_service()->set_name(std::string(desc->service_name));
      }
      break;
    }
    case refl::ServerReflectionRequest::kFileByFilename: {
      const FileDescriptor* file = pool->FindFileByName(request.file_by_filename());
      if (file == nullptr) {
        SetError(response, absl::StatusCode::kNotFound,
                 "file not found: " + request.file_by_filename());
      } else {
        AddFileWithDependencies(file, response);
      }
      break;
    }
    case refl::ServerReflectionRequest::kFileContainingSymbol: {
      const FileDescriptor* file = pool->FindFileContainingSymbol(request.file_containing_symbol());
      if (file == nullptr) {
        SetError(response, absl::StatusCode::kNotFound,
                 "symbol not found: " + request.file_containing_symbol());
      } else {
        AddFileWithDependencies(file, response);
      }
      break;
    }
    case refl::ServerReflectionRequest::kFileContainingExtension: {
      const refl::ExtensionRequest& ext = request.file_containing_extension();
      const google::protobuf::Descriptor* type = pool->FindMessageTypeByName(ext.containing_type());
      // An unknown message type leaves the field null as well, so both cases end in the same
      // NotFound.
      const google::protobuf::FieldDescriptor* field =
          type == nullptr ? nullptr : pool->FindExtensionByNumber(type, ext.extension_number());
      if (field == nullptr) {
        SetError(response, absl::StatusCode::kNotFound,
                 "extension not found: " + ext.containing_type() + " " +
                     std::to_string(ext.extension_number()));
      } else {
        AddFileWithDependencies(field->file(), response);
      }
      break;
    }
    case refl::ServerReflectionRequest::kAllExtensionNumbersOfType: {
      const google::protobuf::Descriptor* type =
          pool->FindMessageTypeByName(request.all_extension_numbers_of_type());
      if (type == nullptr) {
        SetError(response, absl::StatusCode::kNotFound,
                 "type not found: " + request.all_extension_numbers_of_type());
        break;
      }
      std::vector<const google::protobuf::FieldDescriptor*> extensions;
      pool->FindAllExtensions(type, &extensions);
      refl::ExtensionNumberResponse* numbers = response.mutable_all_extension_numbers_response();
      // A known type without extensions gets its name and an empty list, which tells it apart from
      // the NotFound of an unknown type.
      numbers->set_base_type_name(type->full_name());
      for (const google::protobuf::FieldDescriptor* f : extensions) {
        numbers->add_extension_number(f->number());
      }
      break;
    }
    case refl::ServerReflectionRequest::MESSAGE_REQUEST_NOT_SET:
      SetError(response, absl::StatusCode::kInvalidArgument, "empty reflection request");
      break;
  }
  return response;
}

}  // namespace vornal::grpc
