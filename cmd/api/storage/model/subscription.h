#ifndef VORNAL_CMD_API_STORAGE_MODEL_SUBSCRIPTION_H_
#define VORNAL_CMD_API_STORAGE_MODEL_SUBSCRIPTION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// Which metric families agents collect and how often; handed to every agent in its
// configuration. No message carries it.
struct Subscription {
  std::string id;
  std::uint32_t capture_interval_millis = 0;
  std::string metric_family_regex;  // regular expression over metric family names
  Time created_at;
  std::string created_by_user_id;
  std::optional<Time> deleted_at;
  Time updated_at;
  std::string updated_by_user_id;

  static constexpr auto Fields() {
    return FieldList{
        Field(&Subscription::id, "id,omitempty", "_id,omitempty"),
        Field(&Subscription::capture_interval_millis, "captureInterval", "captureInterval"),
        Field(&Subscription::metric_family_regex, "MetricFamilyRegex", "MetricFamilyRegex"),
        Field(&Subscription::created_at, "createdAt", "createdAt"),
        Field(&Subscription::created_by_user_id, "createdBy", "createdBy"),
        Field(&Subscription::deleted_at, "-", "deletedAt,omitempty"),
        Field(&Subscription::updated_at, "updatedAt", "updatedAt"),
        Field(&Subscription::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_SUBSCRIPTION_H_
