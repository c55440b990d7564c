/*
 * Parses relation tags for the templates in the header, which call RelationTargets for each tagged
 * field and return BadType for values that are not records.
 */
#include "cmd/api/storage/metadata/relations.h"

namespace vornal::metadata::internal {

absl::Status RelationTargets(std::string_view tag, std::string_view prefix,
                             std::vector<std::string_view>& targets) {
  while (!tag.empty()) {
    const size_t comma = tag.find(',');
    const std::string_view part = tag.substr(0, comma);
    // Without a comma the part was the whole rest, and the emptied tag ends the loop.
    tag = comma == std::string_view::npos ? std::string_view() : tag.substr(comma + 1);
    if (!part.starts_with(prefix)) continue;
    // The entity name runs from the first "=" to the next one or the end.
    std::string_view name = part.substr(part.find('=') + 1);
    name = name.substr(0, name.find('='));
    if (name.empty()) return absl::InternalError("Malformed tag");
    // The views point into the caller's tag text, which must outlive them.
    targets.push_back(name);
  }
  return absl::OkStatus();
}

absl::Status BadType() { return absl::InvalidArgumentError("Bad type"); }

}  // namespace vornal::metadata::internal
