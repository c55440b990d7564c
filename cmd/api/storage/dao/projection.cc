#include "cmd/api/storage/dao/projection.h"

#include <algorithm>
#include <utility>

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

}  // namespace vornal::dao
