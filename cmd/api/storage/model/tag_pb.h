/*
 * Declares the conversions between tags and their protobuf messages, with lists converted from
 * messages only.
 */
#ifndef VORNAL_CMD_API_STORAGE_MODEL_TAG_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_TAG_PB_H_

#include <vector>

#include "cmd/api/storage/model/tag.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/tag.pb.h"

namespace vornal::model {

// Replaces the whole record; unset message fields clear old values.
void FromPB(const user::v1::Tag& message, Tag& tag);
user::v1::Tag ToPB(const Tag& tag);

std::vector<Tag> TagsFromPB(const google::protobuf::RepeatedPtrField<user::v1::Tag>& messages);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_TAG_PB_H_
