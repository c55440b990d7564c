#include "cmd/api/storage/dao/ssh_key_filter.h"

#include "cmd/api/storage/dao/filter_pb.h"

namespace vornal::dao {

void FromPB(const user::v1::SshKeyFilter* message, SshKeyFilter& filter) {
  if (message == nullptr) return;
  filter.created_by_user_id =
      OptionalFromPB(message->has_created_by_user_id(), message->created_by_user_id());
}

user::v1::SshKeyFilter ToPB(const SshKeyFilter& filter) {
  user::v1::SshKeyFilter message;
  if (filter.created_by_user_id) message.set_created_by_user_id(*filter.created_by_user_id);
  return message;
}

}  // namespace vornal::dao
