/*
 * Converts file groups between the record and the protobuf message, singly and in lists. FromPB
 * overwrites all members of its target, so whatever the message lacks comes out empty or zero.
 * ToPB leaves empty texts unset, except the name. The list functions apply these two per element
 * and keep the order.
 */
#include "cmd/api/storage/model/file_group_pb.h"

#include "cmd/api/storage/model/pb_common.h"

namespace vornal::model {

void FromPB(const user::v1::FileGroup& message, FileGroup& file_group) {
  file_group.id = message.id();
  file_group.description = message.description();
  file_group.file_info_ids = ListFromPB(message.file_info_ids());
  file_group.name = message.name();
  // The presence flag goes along because the getter of an unset time returns a default Timestamp,
  // which means the Unix epoch. A missing time becomes the zero Time instead,
  // 0001-01-01T00:00:00Z.
  file_group.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  file_group.created_by_user_id = message.created_by_user_id();
  file_group.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  file_group.deleted_by_user_id = message.deleted_by_user_id();
  file_group.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  file_group.updated_by_user_id = message.updated_by_user_id();
}

user::v1::FileGroup ToPB(const FileGroup& file_group) {
  user::v1::FileGroup message;
  if (!file_group.id.empty()) message.set_id(file_group.id);
  // Setting the field would mark it as present even with an empty text; the check keeps
  // has_description() false for a group without one.
  if (!file_group.description.empty()) message.set_description(file_group.description);
  message.mutable_file_info_ids()->Add(file_group.file_info_ids.begin(),
                                       file_group.file_info_ids.end());
  // Name and both audit times are written without a check, so a zero creation time goes out as a
  // timestamp in year 1, not as an unset field.
  message.set_name(file_group.name);
  *message.mutable_created_at() = TimestampPB(file_group.created_at);
  if (!file_group.created_by_user_id.empty()) {
    message.set_created_by_user_id(file_group.created_by_user_id);
  }
  // The check must come first: mutable_deleted_at() alone already marks the field as set.
  if (file_group.deleted_at) *message.mutable_deleted_at() = TimestampPB(*file_group.deleted_at);
  if (!file_group.deleted_by_user_id.empty()) {
    message.set_deleted_by_user_id(file_group.deleted_by_user_id);
  }
  *message.mutable_updated_at() = TimestampPB(file_group.updated_at);
  if (!file_group.updated_by_user_id.empty()) {
    message.set_updated_by_user_id(file_group.updated_by_user_id);
  }
  return message;
}

std::vector<FileGroup> FileGroupsFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::FileGroup>& messages) {
  // The elements exist before the loop so that FromPB can fill them in place.
  std::vector<FileGroup> file_groups(messages.size());
  for (int i = 0; i < messages.size(); ++i) FromPB(messages[i], file_groups[i]);
  return file_groups;
}

google::protobuf::RepeatedPtrField<user::v1::FileGroup> FileGroupsToPB(
    const std::vector<FileGroup>& file_groups) {
  google::protobuf::RepeatedPtrField<user::v1::FileGroup> messages;
  messages.Reserve(static_cast<int>(file_groups.size()));
  for (const FileGroup& file_group : file_groups) *messages.Add() = ToPB(file_group);
  return messages;
}

}  // namespace vornal::model
