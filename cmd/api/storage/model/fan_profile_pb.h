#ifndef VORNAL_CMD_API_STORAGE_MODEL_FAN_PROFILE_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_FAN_PROFILE_PB_H_

#include <vector>

#include "cmd/api/storage/model/fan_profile.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/fan_profile.pb.h"

namespace vornal::model {

// A speed above 255 is held as 255.
void FromPB(const user::v1::FanProfile::Threshold& message, FanProfileThreshold& threshold);
user::v1::FanProfile::Threshold ToPB(const FanProfileThreshold& threshold);
List<FanProfileThreshold> FanProfileThresholdsFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::FanProfile::Threshold>& messages);
google::protobuf::RepeatedPtrField<user::v1::FanProfile::Threshold> FanProfileThresholdsToPB(
    const List<FanProfileThreshold>& thresholds);

// The scheme is the `type` member's name without "FP_" (empty for an undefined number);
// outward an empty or unknown scheme gives FP_OFF.
void FromPB(const user::v1::FanProfile& message, FanProfile& fan_profile);
user::v1::FanProfile ToPB(const FanProfile& fan_profile);

std::vector<FanProfile> FanProfilesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::FanProfile>& messages);
google::protobuf::RepeatedPtrField<user::v1::FanProfile> FanProfilesToPB(
    const std::vector<FanProfile>& fan_profiles);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_FAN_PROFILE_PB_H_
