#ifndef VORNAL_CMD_API_STORAGE_DAO_SERVICE_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_SERVICE_FILTER_H_

#include <optional>
#include <string>

#include "vornal/user/v1/service.pb.h"

namespace vornal::dao {

// Conditions of a service listing. Every field is optional and all conditions hold together (see
// filter_values.h).
struct ServiceFilter {
  // The service's tags contain it.
  std::optional<std::string> tag;
  // False: only visible services.
  bool include_non_visible = false;
};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::ServiceFilter* message, ServiceFilter& filter);
// The message of the same fields.
user::v1::ServiceFilter ToPB(const ServiceFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_SERVICE_FILTER_H_
