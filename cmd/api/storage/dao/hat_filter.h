#ifndef VORNAL_CMD_API_STORAGE_DAO_HAT_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_HAT_FILTER_H_

#include <optional>
#include <string>

namespace vornal::dao {

// Conditions of a HAT listing. Every field is optional and all conditions hold together (see
// filter_values.h).
struct HatFilter {
  std::optional<std::string> created_by_user_id;
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_HAT_FILTER_H_
