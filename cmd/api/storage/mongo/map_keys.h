#ifndef VORNAL_CMD_API_STORAGE_MONGO_MAP_KEYS_H_
#define VORNAL_CMD_API_STORAGE_MONGO_MAP_KEYS_H_

#include <nlohmann/json.hpp>
#include <string_view>

#include "pkg/util/free_form_map.h"

namespace vornal::mongo {

// Stands in stored keys for every "." (U+FF0E FULLWIDTH FULL STOP).
inline constexpr std::string_view kStoredDot = "\xEF\xBC\x8E";

// Rewrites, in place, the keys of a free-form object (OEM data) before it is written: every "."
// in a key becomes U+FF0E, in this object and in every object nested in it as a value, to any
// depth. Objects inside arrays are not visited. When the rewritten key is already present, the
// moved value replaces the value under it. An absent map, or a JSON value that is no object, is
// left alone.
void encodeMapKeysForStorage(util::FreeFormMap& map);
void encodeMapKeysForStorage(nlohmann::json& map);
void encodeMapKeysForStorage(nlohmann::ordered_json& map);

// The reverse, after a read: every U+FF0E in a key becomes ".".
void decodeMapKeysFromStorage(util::FreeFormMap& map);
void decodeMapKeysFromStorage(nlohmann::json& map);
void decodeMapKeysFromStorage(nlohmann::ordered_json& map);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_MAP_KEYS_H_
