#include "cmd/api/storage/mongo/map_keys.h"

#include <string>
#include <vector>

namespace vornal::mongo {
namespace {

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(text.substr(start, pos - start)).append(to);
    start = pos + from.size();
  }
  out.append(text.substr(start));
  return out;
}

template <typename Json>
void RewriteKeys(Json& map, std::string_view from, std::string_view to) {
  if (!map.is_object()) return;
  // Keys are collected first: moving an entry while iterating would skip or revisit entries.
  std::vector<std::string> keys;
  keys.reserve(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  for (const std::string& key : keys) {
    auto it = map.find(key);
    if (it == map.end()) continue;
    RewriteKeys(*it, from, to);
    if (key.find(from) == std::string::npos) continue;
    Json value = std::move(*it);
    map.erase(key);
    map[ReplaceAll(key, from, to)] = std::move(value);
  }
}

}  // namespace

void encodeMapKeysForStorage(nlohmann::json& map) { RewriteKeys(map, ".", kStoredDot); }
void encodeMapKeysForStorage(nlohmann::ordered_json& map) { RewriteKeys(map, ".", kStoredDot); }

void decodeMapKeysFromStorage(nlohmann::json& map) { RewriteKeys(map, kStoredDot, "."); }
void decodeMapKeysFromStorage(nlohmann::ordered_json& map) { RewriteKeys(map, kStoredDot, "."); }

}  // namespace vornal::mongo
