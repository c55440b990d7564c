/*
 * Converts a role between its record and its protobuf message, field by field in both directions.
 * FromPB and ToPB have to stay in step, or a field is lost on a round trip.
 */
#include "cmd/api/storage/model/role_pb.h"

#include "cmd/api/storage/model/pb_common.h"
#include "cmd/api/storage/model/pb_lists.h"

namespace vornal::model {

void FromPB(const user::v1::Role& message, Role& role) {
  role.id = message.id();
  role.name = message.name();
  role.display_name = message.display_name();
  // The has_ flag goes along because a protobuf getter returns a default timestamp for an unset
  // field.
  role.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  role.created_by_user_id = message.created_by_user_id();
  role.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  role.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  role.updated_by_user_id = message.updated_by_user_id();
}

user::v1::Role ToPB(const Role& role) {
  user::v1::Role message;
  message.set_id(role.id);
  message.set_name(role.name);
  message.set_display_name(role.display_name);
  *message.mutable_created_at() = TimestampPB(role.created_at);
  // Left unset when empty; FromPB reads an unset text as empty, so the record comes back the same.
  if (!role.created_by_user_id.empty()) message.set_created_by_user_id(role.created_by_user_id);
  // Set only for a deleted role, so its presence marks the deletion.
  if (role.deleted_at) *message.mutable_deleted_at() = TimestampPB(*role.deleted_at);
  *message.mutable_updated_at() = TimestampPB(role.updated_at);
  if (!role.updated_by_user_id.empty()) message.set_updated_by_user_id(role.updated_by_user_id);
  return message;
}

std::vector<Role> RolesFromPB(const google::protobuf::RepeatedPtrField<user::v1::Role>& messages) {
  return RecordsFromPB<Role>(messages);
}

}  // namespace vornal::model
