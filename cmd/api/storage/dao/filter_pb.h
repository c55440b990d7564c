#ifndef VORNAL_CMD_API_STORAGE_DAO_FILTER_PB_H_
#define VORNAL_CMD_API_STORAGE_DAO_FILTER_PB_H_

// Field conversions shared by the filters' FromPB; only the filter sources include this.

#include <optional>
#include <string>
#include <vector>

#include "google/protobuf/repeated_ptr_field.h"

namespace vornal::dao {

// An optional message field as it is: absent stays absent, an empty text stays a text.
template <typename T>
std::optional<T> OptionalFromPB(bool has, const T& value) {
  if (!has) return std::nullopt;
  return value;
}

inline std::vector<std::string> ListFromPB(
    const google::protobuf::RepeatedPtrField<std::string>& values) {
  return std::vector<std::string>(values.begin(), values.end());
}

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_FILTER_PB_H_
