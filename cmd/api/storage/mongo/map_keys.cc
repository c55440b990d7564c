/*
 * Swaps one substring for another in the keys of nested JSON objects, to turn "." into
 * `kStoredDot` and back. The public functions differ only in direction and map type; all go
 * through `RewriteKeys`, which hands the entries to `RewriteEntries`, which calls `RewriteKeys`
 * again for each value. That mutual recursion ends at values that are not objects, arrays among
 * them.
 */
#include "cmd/api/storage/mongo/map_keys.h"

#include <string>
#include <vector>

namespace vornal::mongo {
namespace {

// Copies the text between matches and resumes after each match, so inserted text is not searched
// again. `from` must not be empty, or `start` would never advance. For "a.b.c" the loop appends
// "a" and "b", each with `to`, and the last append adds "c".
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
void RewriteKeys(Json& map, std::string_view from, std::string_view to);

// Moves every entry whose key holds `from` under the rewritten key, after rewriting the
// entry's own value. `Value` gives an entry's value from an iterator.
template <typename Map, typename Value>
void RewriteEntries(Map& map, std::string_view from, std::string_view to, Value value_of) {
  // Keys are collected first: moving an entry while iterating would skip or revisit entries.
  std::vector<std::string> keys;
  keys.reserve(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(std::string(it->first));
  for (const std::string& key : keys) {
    auto it = map.find(key);
    if (it == map.end()) continue;
    RewriteKeys(value_of(it), from, to);
    if (key.find(from) == std::string::npos) continue;
    // The value is taken out before the erase, which destroys the entry. In an ordered_json the
    // moved entry then goes to the end, unless the rewritten key already exists and keeps its
    // place.
    auto value = std::move(value_of(it));
    map.erase(key);
    map[ReplaceAll(key, from, to)] = std::move(value);
  }
}

template <typename Json>
void RewriteKeys(Json& map, std::string_view from, std::string_view to) {
  if (!map.is_object()) return;
  // The underlying container has iterators with `first` and `second`, as `RewriteEntries` needs;
  // the object check above keeps `get_ref` from throwing.
  auto& object = map.template get_ref<typename Json::object_t&>();
  RewriteEntries(object, from, to, [](auto it) -> Json& { return it->second; });
}

void RewriteKeys(util::FreeFormMap& map, std::string_view from, std::string_view to) {
  RewriteEntries(map, from, to, [](auto it) -> nlohmann::json& { return it->second; });
}

}  // namespace

void encodeMapKeysForStorage(util::FreeFormMap& map) { RewriteKeys(map, ".", kStoredDot); }
void decodeMapKeysFromStorage(util::FreeFormMap& map) { RewriteKeys(map, kStoredDot, "."); }

void encodeMapKeysForStorage(nlohmann::json& map) { RewriteKeys(map, ".", kStoredDot); }
void encodeMapKeysForStorage(nlohmann::ordered_json& map) { RewriteKeys(map, ".", kStoredDot); }

void decodeMapKeysFromStorage(nlohmann::json& map) { RewriteKeys(map, kStoredDot, "."); }
void decodeMapKeysFromStorage(nlohmann::ordered_json& map) { RewriteKeys(map, kStoredDot, "."); }

}  // namespace vornal::mongo
