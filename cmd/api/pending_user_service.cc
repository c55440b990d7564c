#include "cmd/api/pending_user_service.h"

#include <string>

namespace vornal::app {
namespace {

absl::Status NotImplemented(const char* method) {
  return absl::UnimplementedError(std::string("method ") + method + " not implemented");
}

}  // namespace

absl::StatusOr<user::v1::NoopResponse> PendingUserService::Noop(grpc::CallContext&,
                                                                const user::v1::NoopRequest&) {
  return user::v1::NoopResponse();
}

absl::Status PendingUserService::CreateFile(user::v1::User_CreateFileServer&) {
  return NotImplemented("CreateFile");
}

absl::Status PendingUserService::FindFile(const user::v1::FindFileRequest&,
                                          user::v1::User_FindFileServer&) {
  return NotImplemented("FindFile");
}

#define VORNAL_DEFINE_PENDING_USER_OPERATION(Name)                   \
  absl::StatusOr<user::v1::Name##Response> PendingUserService::Name( \
      grpc::CallContext&, const user::v1::Name##Request&) {          \
    return NotImplemented(#Name);                                    \
  }
VORNAL_PENDING_USER_UNARY_OPERATIONS(VORNAL_DEFINE_PENDING_USER_OPERATION)
#undef VORNAL_DEFINE_PENDING_USER_OPERATION

}  // namespace vornal::app
