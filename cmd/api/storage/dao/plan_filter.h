#ifndef VORNAL_CMD_API_STORAGE_DAO_PLAN_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_PLAN_FILTER_H_

#include <optional>
#include <string>

#include "vornal/user/v1/plan.pb.h"

namespace vornal::dao {

// Conditions of a plan listing. Every field is optional and all conditions hold together (see
// filter_values.h).
struct PlanFilter {
  std::optional<std::string> service_id;
  std::optional<bool> visible;
};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::PlanFilter* message, PlanFilter& filter);
// The message of the same fields.
user::v1::PlanFilter ToPB(const PlanFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_PLAN_FILTER_H_
