/*
 * Converts tags between the stored record and the protobuf message, with lists converted from
 * messages through the shared helper. Optional text that is empty is left unset in the message and
 * reads back as empty.
 */
#include "cmd/api/storage/model/tag_pb.h"

#include "cmd/api/storage/model/pb_common.h"
#include "cmd/api/storage/model/pb_lists.h"

namespace vornal::model {

// Overwrites each member of the record, unlike Tag::Assign, which leaves the id and the creation,
// update and deletion data alone.
void FromPB(const user::v1::Tag& message, Tag& tag) {
  tag.id = message.id();
  tag.name = message.name();
  tag.description = message.description();
  tag.html_color = message.html_color();
  tag.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  tag.created_by_user_id = message.created_by_user_id();
  tag.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  tag.deleted_by_user_id = message.deleted_by_user_id();
  tag.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  tag.updated_by_user_id = message.updated_by_user_id();
}

user::v1::Tag ToPB(const Tag& tag) {
  user::v1::Tag message;
  // The id and name are set even when empty; the description and colour are set only when they
  // have text.
  message.set_id(tag.id);
  message.set_name(tag.name);
  if (!tag.description.empty()) message.set_description(tag.description);
  if (!tag.html_color.empty()) message.set_html_color(tag.html_color);
  *message.mutable_created_at() = TimestampPB(tag.created_at);
  if (!tag.created_by_user_id.empty()) message.set_created_by_user_id(tag.created_by_user_id);
  // Only a tag with a deletion time gets the field, as its mere presence marks the deletion for
  // FromPB.
  if (tag.deleted_at) *message.mutable_deleted_at() = TimestampPB(*tag.deleted_at);
  if (!tag.deleted_by_user_id.empty()) message.set_deleted_by_user_id(tag.deleted_by_user_id);
  *message.mutable_updated_at() = TimestampPB(tag.updated_at);
  if (!tag.updated_by_user_id.empty()) message.set_updated_by_user_id(tag.updated_by_user_id);
  return message;
}

std::vector<Tag> TagsFromPB(const google::protobuf::RepeatedPtrField<user::v1::Tag>& messages) {
  return RecordsFromPB<Tag>(messages);
}

}  // namespace vornal::model
