#ifndef VORNAL_CMD_API_STORAGE_DAO_HAT_TYPE_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_HAT_TYPE_FILTER_H_

#include "vornal/user/v1/hat_type.pb.h"

namespace vornal::dao {

// A HAT-type listing has no conditions.
struct HatTypeFilter {};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::HatTypeFilter* message, HatTypeFilter& filter);
// The message of the same fields.
user::v1::HatTypeFilter ToPB(const HatTypeFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_HAT_TYPE_FILTER_H_
