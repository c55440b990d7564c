/*
 * Set operations on string lists that keep the order of first occurrence. Hash sets answer the
 * membership questions while the input is walked once in order, so the work grows linearly with
 * the input on average.
 */
#include "pkg/stringarray/stringarray.h"

#include <string_view>

#include "absl/container/flat_hash_set.h"

namespace vornal::stringarray {
namespace {

using Set = absl::flat_hash_set<std::string_view>;

// The set holds views, so `array` must outlive it and stay unchanged.
Set SetOf(const std::vector<std::string>& array) { return Set(array.begin(), array.end()); }

}  // namespace

std::vector<std::string> Delete(const std::vector<std::string>& array1,
                                const std::vector<std::string>& array2, bool preserve_order) {
  const Set removed = SetOf(array2);
  std::vector<std::string> out;
  // Views point into array1, not `out`, whose strings may move when it grows. With {a, b, a, c}
  // minus {b}, the result is {a, a, c} when preserve_order is true and {a, c} otherwise.
  Set seen;
  for (const std::string& item : array1) {
    if (removed.contains(item)) continue;
    if (preserve_order || seen.insert(item).second) out.push_back(item);
  }
  return out;
}

std::vector<std::string> Difference(const std::vector<std::string>& array1,
                                    const std::vector<std::string>& array2) {
  return Delete(array1, array2, false);
}

std::vector<std::string> Intersection(const std::vector<std::string>& array1,
                                      const std::vector<std::string>& array2) {
  const Set other = SetOf(array2);
  std::vector<std::string> out;
  Set seen;
  for (const std::string& item : array1) {
    if (other.contains(item) && seen.insert(item).second) out.push_back(item);
  }
  return out;
}

std::vector<std::string> Union(const std::vector<std::string>& array1,
                               const std::vector<std::string>& array2) {
  std::vector<std::string> out;
  Set seen;
  // One `seen` for both lists: {a, b, a} and {c, b} give {a, b, c}.
  for (const auto* array : {&array1, &array2}) {
    for (const std::string& item : *array) {
      if (seen.insert(item).second) out.push_back(item);
    }
  }
  return out;
}

std::vector<std::string> Unique(const std::vector<std::string>& array, bool /*preserve_order*/) {
  // First-occurrence order serves both forms.
  std::vector<std::string> out;
  Set seen;
  for (const std::string& item : array) {
    if (seen.insert(item).second) out.push_back(item);
  }
  return out;
}

}  // namespace vornal::stringarray
