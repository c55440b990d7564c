#include "pkg/log/cut.h"

#include "absl/strings/str_cat.h"

namespace vornal::log {

std::string_view CutValue(std::string_view value, size_t max, std::string& storage) {
  if (max == 0 || value.size() <= max) return value;
  size_t end = max;
  // Back off over continuation bytes so that the kept part ends on a whole character.
  for (size_t back = 0; back < 3 && end > 0; ++back) {
    if ((static_cast<unsigned char>(value[end]) & 0xC0) != 0x80) break;
    --end;
  }
  storage.assign(value.substr(0, end));
  absl::StrAppend(&storage, "\u2026(cut, ", value.size(), " bytes)");
  return storage;
}

std::string Cut(std::string_view value, size_t max) {
  std::string storage;
  const std::string_view cut = CutValue(value, max, storage);
  return cut.data() == storage.data() ? storage : std::string(value);
}

}  // namespace vornal::log
