/*
 * Keeps the fields in one vector and searches it from the front, matching names through one ASCII
 * comparison. Set and Remove compact the vector in place, so the remaining fields keep their
 * order. Lookups hand out pointers and views into the stored strings, which a later change to the
 * list may invalidate.
 */
#include "internal/http/header_list.h"

namespace vornal::http {

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

void HeaderList::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderList::Set(std::string name, std::string value) {
  auto it = fields_.begin();
  while (it != fields_.end() && !HeaderNameEquals(it->first, name)) ++it;
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  it->first = std::move(name);
  it->second = std::move(value);
  // `name` has been moved from, so the scan compares with the stored copy, which stays in place.
  // Setting A=9 on a=1, b=2, A=3, c=4 skips A=3, moves c=4 into its slot and leaves A=9, b=2, c=4.
  std::string_view kept = it->first;
  auto next = it + 1;
  for (auto scan = next; scan != fields_.end(); ++scan) {
    if (!HeaderNameEquals(scan->first, kept)) {
      // Avoids moving a field onto itself, which could lose its strings.
      if (next != scan) *next = std::move(*scan);
      ++next;
    }
  }
  fields_.erase(next, fields_.end());
}

void HeaderList::Remove(std::string_view name) {
  std::erase_if(fields_, [name](const Field& f) { return HeaderNameEquals(f.first, name); });
}

const std::string* HeaderList::Find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (HeaderNameEquals(f.first, name)) return &f.second;
  }
  return nullptr;
}

std::string_view HeaderList::Get(std::string_view name) const {
  const std::string* value = Find(name);
  return value == nullptr ? std::string_view() : std::string_view(*value);
}

std::vector<std::string_view> HeaderList::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const Field& f : fields_) {
    if (HeaderNameEquals(f.first, name)) values.push_back(f.second);
  }
  return values;
}

}  // namespace vornal::http
