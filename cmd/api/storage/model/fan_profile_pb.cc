/*
 * Converts fan profiles and their temperature thresholds to and from protobuf messages. The
 * profile functions hand the nested list to the threshold functions, which convert point by point
 * in the order given. The scheme is a text in the record but an enum in the message, so it is
 * translated by name in both directions. The creation and update times are always sent, the
 * deletion time only when set.
 */
#include "cmd/api/storage/model/fan_profile_pb.h"

#include "cmd/api/storage/model/pb_common.h"
#include "internal/generated/stored_enum_name.h"
#include "vornal/user/v1/enums.pb.h"

namespace vornal::model {

void FromPB(const user::v1::FanProfile::Threshold& message, FanProfileThreshold& threshold) {
  // The message's number can be wider than the record's eight bits; clamping turns 300 into 255,
  // where a plain cast would wrap it to 44.
  threshold.speed_pct = ClampToUint8(message.speed_pct());
  threshold.temp_c = message.temp_c();
}

user::v1::FanProfile::Threshold ToPB(const FanProfileThreshold& threshold) {
  user::v1::FanProfile::Threshold message;
  // Both values are set even when zero, so a point with speed 0 is sent explicitly.
  message.set_speed_pct(threshold.speed_pct);
  message.set_temp_c(threshold.temp_c);
  return message;
}

List<FanProfileThreshold> FanProfileThresholdsFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::FanProfile::Threshold>& messages) {
  List<FanProfileThreshold> thresholds;
  for (const user::v1::FanProfile::Threshold& message : messages) {
    // emplace_back returns the new element, which FromPB then fills in place.
    FromPB(message, thresholds.emplace_back());
  }
  return thresholds;
}

google::protobuf::RepeatedPtrField<user::v1::FanProfile::Threshold> FanProfileThresholdsToPB(
    const List<FanProfileThreshold>& thresholds) {
  google::protobuf::RepeatedPtrField<user::v1::FanProfile::Threshold> messages;
  for (const FanProfileThreshold& threshold : thresholds) *messages.Add() = ToPB(threshold);
  return messages;
}

void FromPB(const user::v1::FanProfile& message, FanProfile& fan_profile) {
  fan_profile.id = message.id();
  fan_profile.name = message.name();
  // Looked up by number in the enum's descriptor, so FP_THRESHOLDS is stored as "THRESHOLDS".
  fan_profile.scheme =
      generated::StoredEnumName(*user::v1::FanProfileType_descriptor(), message.type());
  // Replaces the whole list; points already in a reused profile are dropped.
  fan_profile.thresholds = FanProfileThresholdsFromPB(message.thresholds());
  fan_profile.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  fan_profile.created_by_user_id = message.created_by_user_id();
  fan_profile.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  fan_profile.deleted_by_user_id = message.deleted_by_user_id();
  fan_profile.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  fan_profile.updated_by_user_id = message.updated_by_user_id();
}

user::v1::FanProfile ToPB(const FanProfile& fan_profile) {
  user::v1::FanProfile message;
  if (!fan_profile.id.empty()) message.set_id(fan_profile.id);
  // Set even when empty, unlike the id and the user ids.
  message.set_name(fan_profile.name);
  // Always set, so the result need not match what came in: an undefined number is stored as an
  // empty scheme and goes out as FP_OFF.
  message.set_type(generated::EnumFromStoredName<user::v1::FanProfileType>(fan_profile.scheme));
  *message.mutable_thresholds() = FanProfileThresholdsToPB(fan_profile.thresholds);
  *message.mutable_created_at() = TimestampPB(fan_profile.created_at);
  if (!fan_profile.created_by_user_id.empty()) {
    message.set_created_by_user_id(fan_profile.created_by_user_id);
  }
  // The optional is read only when it holds a time; otherwise the message has no deletion time.
  if (fan_profile.deleted_at) *message.mutable_deleted_at() = TimestampPB(*fan_profile.deleted_at);
  if (!fan_profile.deleted_by_user_id.empty()) {
    message.set_deleted_by_user_id(fan_profile.deleted_by_user_id);
  }
  *message.mutable_updated_at() = TimestampPB(fan_profile.updated_at);
  if (!fan_profile.updated_by_user_id.empty()) {
    message.set_updated_by_user_id(fan_profile.updated_by_user_id);
  }
  return message;
}

std::vector<FanProfile> FanProfilesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::FanProfile>& messages) {
  // Creates default profiles first, then fills each from the message at the same index.
  std::vector<FanProfile> fan_profiles(messages.size());
  for (int i = 0; i < messages.size(); ++i) FromPB(messages[i], fan_profiles[i]);
  return fan_profiles;
}

google::protobuf::RepeatedPtrField<user::v1::FanProfile> FanProfilesToPB(
    const std::vector<FanProfile>& fan_profiles) {
  google::protobuf::RepeatedPtrField<user::v1::FanProfile> messages;
  // Reserve takes an int, hence the cast.
  messages.Reserve(static_cast<int>(fan_profiles.size()));
  for (const FanProfile& fan_profile : fan_profiles) *messages.Add() = ToPB(fan_profile);
  return messages;
}

}  // namespace vornal::model
