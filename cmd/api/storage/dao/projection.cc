#include "cmd/api/storage/dao/projection.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"

namespace vornal::dao {
namespace {

constexpr const char* kOwnerFields[] = {"ownerGroup", "ownerTeam", "ownerUser"};

}  // namespace

Projection ProjectionWithOwners(const Projection& projection) {
  Projection out = projection;
  if (out.empty()) return out;
  const bool keeps = std::any_of(
      out.begin(), out.end(),
      [](const std::pair<const std::string, std::int32_t>& entry) { return entry.second != 0; });
  for (const char* owner : kOwnerFields) {
    // Adding a kept field to a projection that only leaves fields out would make MongoDB
    // refuse the query; there the owners are shown by no longer leaving them out.
    if (keeps) {
      out[owner] = 1;
    } else {
      out.erase(owner);
    }
  }
  return out;
}

absl::StatusOr<Projection> ProjectionFromPB(
    const google::protobuf::Map<std::string, std::uint32_t>& message) {
  Projection projection;
  for (const auto& [name, value] : message) {
    if (name.empty() || name[0] == '$') {
      return absl::InvalidArgumentError(absl::StrCat("Invalid projection field: ", name));
    }
    projection[name] = value != 0 ? 1 : 0;
  }
  return projection;
}

}  // namespace vornal::dao
