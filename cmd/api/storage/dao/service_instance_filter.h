#ifndef VORNAL_CMD_API_STORAGE_DAO_SERVICE_INSTANCE_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_SERVICE_INSTANCE_FILTER_H_

#include <optional>
#include <string>

#include "vornal/user/v1/service_instance.pb.h"

namespace vornal::dao {

// Conditions of a service-instance listing. Every field is optional and all conditions hold
// together (see filter_values.h).
struct ServiceInstanceFilter {
  std::optional<std::string> created_by_user_id;
  std::optional<std::string> plan_id;
  std::optional<std::string> service_id;
  // The instance's service carries that tag.
  std::optional<std::string> service_tag;
  // The owning user.
  std::optional<std::string> user_id;
};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::ServiceInstanceFilter* message, ServiceInstanceFilter& filter);
// The message of the same fields.
user::v1::ServiceInstanceFilter ToPB(const ServiceInstanceFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_SERVICE_INSTANCE_FILTER_H_
