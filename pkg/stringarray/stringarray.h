#ifndef VORNAL_PKG_STRINGARRAY_STRINGARRAY_H_
#define VORNAL_PKG_STRINGARRAY_STRINGARRAY_H_

#include <string>
#include <vector>

namespace vornal::stringarray {

// Set arithmetic on lists of identifiers. Texts compare exactly (byte for byte). Every
// operation answers a new list and runs in time linear in its inputs. Results that are
// documented as "in no fixed order" come out in order of first occurrence today, but
// callers must not rely on any order there.

// The elements of `array1` that do not occur in `array2`. With `preserve_order`: in the
// order of `array1`, duplicates kept; without: each such text once, in no fixed order.
std::vector<std::string> Delete(const std::vector<std::string>& array1,
                                const std::vector<std::string>& array2, bool preserve_order);

// Each text of `array1` that is not in `array2`, once, in no fixed order.
std::vector<std::string> Difference(const std::vector<std::string>& array1,
                                    const std::vector<std::string>& array2);

// Each text in both lists, once, in no fixed order.
std::vector<std::string> Intersection(const std::vector<std::string>& array1,
                                      const std::vector<std::string>& array2);

// Each text in either list, once, in no fixed order.
std::vector<std::string> Union(const std::vector<std::string>& array1,
                               const std::vector<std::string>& array2);

// Each text of `array` once; with `preserve_order` in the order of first occurrence.
std::vector<std::string> Unique(const std::vector<std::string>& array, bool preserve_order);

}  // namespace vornal::stringarray

#endif  // VORNAL_PKG_STRINGARRAY_STRINGARRAY_H_
