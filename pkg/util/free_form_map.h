#ifndef VORNAL_PKG_UTIL_FREE_FORM_MAP_H_
#define VORNAL_PKG_UTIL_FREE_FORM_MAP_H_

#include <string>

#include "nlohmann/json.hpp"
#include "pkg/util/map.h"

namespace vornal::util {

// A map from text keys to values of any JSON kind (OEM data, plan metadata). Values
// decoded from JSON hold their numbers as doubles; nested maps are JSON objects.
using FreeFormMap = Map<nlohmann::json>;

// The default text form of a value: a text unchanged, "true"/"false", integers in
// decimal, doubles in the shortest 'g' form (FormatFloat), null as "<nil>", a list as
// "[a b]", an object as "map[k1:v1 k2:v2]" with its keys in ascending order.
std::string DefaultText(const nlohmann::json& value);

// Both absent: equal. One absent: not equal, even when the other is empty. Otherwise equal
// when both have as many entries and, for every key of `self`, the default texts of the two
// values (null for a key that `other` lacks) are the same.
bool MapOfStringToInterfaceEquals(const FreeFormMap& self, const FreeFormMap& other);

}  // namespace vornal::util

#endif  // VORNAL_PKG_UTIL_FREE_FORM_MAP_H_
