/*
 * Declares the conversions between file group records and protobuf messages, singly and in lists.
 */
#ifndef VORNAL_CMD_API_STORAGE_MODEL_FILE_GROUP_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_FILE_GROUP_PB_H_

#include <vector>

#include "cmd/api/storage/model/file_group.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/file_group.pb.h"

namespace vornal::model {

// Overwrites all members of file_group, audit fields included, so nothing it held before survives.
void FromPB(const user::v1::FileGroup& message, FileGroup& file_group);
// Empty texts other than the name stay unset in the message.
user::v1::FileGroup ToPB(const FileGroup& file_group);

std::vector<FileGroup> FileGroupsFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::FileGroup>& messages);
google::protobuf::RepeatedPtrField<user::v1::FileGroup> FileGroupsToPB(
    const std::vector<FileGroup>& file_groups);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_FILE_GROUP_PB_H_
