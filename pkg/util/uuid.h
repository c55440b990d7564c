#ifndef VORNAL_PKG_UTIL_UUID_H_
#define VORNAL_PKG_UTIL_UUID_H_

#include <string>
#include <string_view>

namespace vornal::util {

// The name-based (SHA-1, version 5) UUID of `name` in the URL namespace of RFC 4122, as its 36
// lower-case characters ("8-4-4-4-12"). The same name always gives the same UUID, in every
// process, so identities derived from reported serial numbers and node lists stay stable.
std::string UUIDv5URL(std::string_view name);

}  // namespace vornal::util

#endif  // VORNAL_PKG_UTIL_UUID_H_
