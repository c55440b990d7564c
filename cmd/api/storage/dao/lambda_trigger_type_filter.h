#ifndef VORNAL_CMD_API_STORAGE_DAO_LAMBDA_TRIGGER_TYPE_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_LAMBDA_TRIGGER_TYPE_FILTER_H_

#include "vornal/user/v1/lambda_trigger_type.pb.h"

namespace vornal::dao {

// A lambda-trigger-type listing has no conditions.
struct LambdaTriggerTypeFilter {};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::LambdaTriggerTypeFilter* message, LambdaTriggerTypeFilter& filter);
// The message of the same fields.
user::v1::LambdaTriggerTypeFilter ToPB(const LambdaTriggerTypeFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_LAMBDA_TRIGGER_TYPE_FILTER_H_
