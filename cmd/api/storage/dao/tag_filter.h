#ifndef VORNAL_CMD_API_STORAGE_DAO_TAG_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_TAG_FILTER_H_

#include "vornal/user/v1/tag.pb.h"

namespace vornal::dao {

// A tag listing has no conditions.
struct TagFilter {};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::TagFilter* message, TagFilter& filter);
// The message of the same fields.
user::v1::TagFilter ToPB(const TagFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_TAG_FILTER_H_
