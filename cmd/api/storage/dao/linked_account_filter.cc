/*
 * Copies the three linked-account conditions between the protobuf message and the storage filter,
 * keeping an absent field distinct from an empty text.
 */
#include "cmd/api/storage/dao/linked_account_filter.h"

#include "cmd/api/storage/dao/filter_pb.h"

namespace vornal::dao {

void FromPB(const user::v1::LinkedAccountFilter* message, LinkedAccountFilter& filter) {
  // A null message differs from an empty one: null returns before any assignment and keeps the old
  // conditions, while an empty message clears all three.
  if (message == nullptr) return;
  filter.created_by_user_id =
      OptionalFromPB(message->has_created_by_user_id(), message->created_by_user_id());
  filter.identity_provider =
      OptionalFromPB(message->has_identity_provider(), message->identity_provider());
  filter.user_id = OptionalFromPB(message->has_user_id(), message->user_id());
}

user::v1::LinkedAccountFilter ToPB(const LinkedAccountFilter& filter) {
  user::v1::LinkedAccountFilter message;
  if (filter.created_by_user_id) message.set_created_by_user_id(*filter.created_by_user_id);
  if (filter.identity_provider) message.set_identity_provider(*filter.identity_provider);
  if (filter.user_id) message.set_user_id(*filter.user_id);
  return message;
}

}  // namespace vornal::dao
