#ifndef VORNAL_CMD_API_USERGRPCSERVER_REDFISH_FIELD_NAME_H_
#define VORNAL_CMD_API_USERGRPCSERVER_REDFISH_FIELD_NAME_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace vornal::usergrpcserver {

// The document key that a Redfish filter or projection key names, in lower camel case:
// white space trimmed at both ends, "ID" alone read as "id", ASCII letters kept, a digit kept
// and upper-casing the next letter, '_', ' ', '-' and '.' dropped and upper-casing the next
// letter, every other byte (each byte of a non-ASCII character too) dropped without changing
// the next letter, and a leading upper-case letter lowered ("asset_tag" and "AssetTag" give
// "assetTag", "_id" gives "Id"). Since "$" and "." never survive, no key can reach an operator
// or a nested path.
std::string LowerCamelCase(std::string_view key);

// LowerCamelCase(key), or InvalidArgument "Invalid field name: <key>" when nothing is left of
// it (the database refuses an empty field name).
absl::StatusOr<std::string> RedfishFieldName(std::string_view key);

}  // namespace vornal::usergrpcserver

#endif  // VORNAL_CMD_API_USERGRPCSERVER_REDFISH_FIELD_NAME_H_
