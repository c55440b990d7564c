#include "cmd/api/standins/pending_user_service.h"

#include <string>

#include "cmd/api/standins/not_implemented.h"

namespace vornal::app {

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
