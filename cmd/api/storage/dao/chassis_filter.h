#ifndef VORNAL_CMD_API_STORAGE_DAO_CHASSIS_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_CHASSIS_FILTER_H_

#include <optional>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/filter_values.h"
#include "vornal/user/v1/chassis_and_device.pb.h"

namespace vornal::dao {

// Conditions of a chassis listing. Every field is optional and all conditions hold together (see
// filter_values.h).
struct ChassisFilter {
  // Absence-aware.
  std::optional<std::string> asset_tag;
  // Absence-aware.
  std::optional<std::string> chassis_type_id;
  std::optional<std::string> created_by_user_id;
  // Absence-aware.
  std::optional<std::string> facility_id;
  FieldMap fields;
  std::optional<std::string> id;
  // When not empty, replaces the `id` condition.
  std::vector<std::string> ids;
  // Absence-aware; the name is always stored, so "{{nil}}" finds only documents without the key.
  std::optional<std::string> name;
  // Absence-aware.
  std::optional<std::string> owner_group_id;
  // Absence-aware.
  std::optional<std::string> owner_team_id;
  // Absence-aware.
  std::optional<std::string> owner_user_id;
  // Absence-aware.
  std::optional<std::string> parent_chassis_id;
  // Carried by the conversions; stores do not apply it.
  std::vector<std::string> tag_ids;
  // A chassis type name without "CT_" ("Rack").
  std::optional<std::string> type;
};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::ChassisFilter* message, ChassisFilter& filter);
// The message of the same fields.
user::v1::ChassisFilter ToPB(const ChassisFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_CHASSIS_FILTER_H_
