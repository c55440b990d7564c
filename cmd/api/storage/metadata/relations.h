#ifndef VORNAL_CMD_API_STORAGE_METADATA_RELATIONS_H_
#define VORNAL_CMD_API_STORAGE_METADATA_RELATIONS_H_

// Which records a record refers to, read from the relation tags of its field table
// ("belongsTo=<entity>" on a text field, "hasMany=<entity>" on a list of texts). The stores'
// reference check and the record cache's eviction use it. Only the record's own fields
// count; tags on fields of sub-records are not read.

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/model/field.h"

namespace vornal::metadata {

struct BelongsTo {
  std::string target;  // entity name as tagged: "chassis", "user", "chassisType"
  std::string id;      // the field's value; may be empty (callers skip those)
};

struct HasMany {
  std::string target;
  std::vector<std::string> ids;  // the field's value; may be empty
};

namespace internal {

// Appends to `targets` the entity name of every part of `tag` that begins with `prefix`
// ("belongsTo=" or "hasMany="). "Malformed tag" when such a part names no entity.
absl::Status RelationTargets(std::string_view tag, std::string_view prefix,
                             std::vector<std::string_view>& targets);

absl::Status BadType();

template <typename T, typename Entry, typename Collect>
absl::StatusOr<std::vector<Entry>> Relations(const T& value, std::string_view prefix,
                                             Collect collect) {
  if constexpr (std::is_pointer_v<T>) {
    if (value == nullptr) return BadType();
    return Relations<std::remove_cv_t<std::remove_pointer_t<T>>, Entry>(*value, prefix, collect);
  } else if constexpr (!model::Record<T>) {
    return BadType();
  } else {
    std::vector<Entry> entries;
    absl::Status status;
    model::ForEachField(
        value, [prefix, &collect, &entries, &status](const auto& field, const auto& member) {
          if (!status.ok() || field.relation.empty()) return;
          std::vector<std::string_view> targets;
          status = RelationTargets(field.relation, prefix, targets);
          for (std::string_view target : targets) collect(target, member, entries);
        });
    if (!status.ok()) return status;
    return entries;
  }
}

}  // namespace internal

// The belongs-to entries of a record (or of the record a pointer points to), in field
// order. Anything that is not a record fails with "Bad type".
template <typename T>
absl::StatusOr<std::vector<BelongsTo>> GetBelongsTos(const T& value) {
  return internal::Relations<T, BelongsTo>(
      value, "belongsTo=",
      [](std::string_view target, const auto& member, std::vector<BelongsTo>& entries) {
        if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) {
          entries.push_back(BelongsTo{std::string(target), member});
        }
      });
}

// The has-many entries of a record, in field order; a field that is not a list of texts
// yields none.
template <typename T>
absl::StatusOr<std::vector<HasMany>> GetHasMany(const T& value) {
  return internal::Relations<T, HasMany>(
      value,
      "hasMany=", [](std::string_view target, const auto& member, std::vector<HasMany>& entries) {
        if constexpr (std::is_same_v<std::decay_t<decltype(member)>, model::List<std::string>>) {
          entries.push_back(HasMany{std::string(target), {member.begin(), member.end()}});
        }
      });
}

}  // namespace vornal::metadata

#endif  // VORNAL_CMD_API_STORAGE_METADATA_RELATIONS_H_
