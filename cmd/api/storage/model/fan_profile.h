#ifndef VORNAL_CMD_API_STORAGE_MODEL_FAN_PROFILE_H_
#define VORNAL_CMD_API_STORAGE_MODEL_FAN_PROFILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// One temperature point of a fan profile.
struct FanProfileThreshold {
  uint8_t speed_pct = 0;
  float temp_c = 0;  // degrees Celsius

  static constexpr auto Fields() {
    return FieldList{
        Field(&FanProfileThreshold::speed_pct, "speedPct", "speedPct"),
        Field(&FanProfileThreshold::temp_c, "tempC", "tempC"),
    };
  }
};

// A fan control scheme with temperature thresholds that devices refer to.
struct FanProfile {
  std::string id;
  std::string name;
  // FanProfileType member without "FP_": "OFF", "ON", "THRESHOLDS" or "INTERPOLATE".
  std::string scheme;
  List<FanProfileThreshold> thresholds;  // in the order given
  Time created_at;
  std::string created_by_user_id;
  std::optional<Time> deleted_at;
  std::string deleted_by_user_id;
  Time updated_at;
  std::string updated_by_user_id;

  // Copies name, scheme and the thresholds (the list replaced whole).
  void Assign(const FanProfile& other);

  static constexpr auto Fields() {
    return FieldList{
        Field(&FanProfile::id, "id,omitempty", "_id,omitempty"),
        Field(&FanProfile::name, "name", "name"),
        Field(&FanProfile::scheme, "scheme", "scheme"),
        Field(&FanProfile::thresholds, "thresholds,omitempty", "thresholds,omitempty"),
        Field(&FanProfile::created_at, "createdAt", "createdAt"),
        Field(&FanProfile::created_by_user_id, "createdBy", "createdBy"),
        Field(&FanProfile::deleted_at, "-", "deletedAt,omitempty"),
        Field(&FanProfile::deleted_by_user_id, "-", "deletedBy,omitempty"),
        Field(&FanProfile::updated_at, "updatedAt", "updatedAt"),
        Field(&FanProfile::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_FAN_PROFILE_H_
