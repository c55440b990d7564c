/*
 * Turns a caller's spelling of a field into a document key in one pass over its bytes, with a
 * single flag carried forward to the next letter; RedfishFieldName runs the same pass and refuses
 * an empty result.
 */
#include "cmd/api/usergrpcserver/redfish_field_name.h"

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"

namespace vornal::usergrpcserver {

std::string LowerCamelCase(std::string_view key) {
  const absl::string_view trimmed =
      absl::StripAsciiWhitespace(absl::string_view(key.data(), key.size()));
  key = std::string_view(trimmed.data(), trimmed.size());
  // Tested after trimming and before the loop, which would make "iD" of it.
  if (key == "ID") return "id";
  std::string out;
  out.reserve(key.size());
  bool upper_next = false;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (absl::ascii_isalpha(c)) {
      // The index in the key decides, not the length of the output: in "_id" the i stands at index
      // 1, so the separator's flag raises it.
      if (i == 0) {
        out.push_back(absl::ascii_tolower(c));
      } else {
        out.push_back(upper_next ? absl::ascii_toupper(c) : c);
      }
      upper_next = false;
    } else if (absl::ascii_isdigit(c)) {
      out.push_back(c);
      upper_next = true;
    } else if (c == '_' || c == ' ' || c == '-' || c == '.') {
      upper_next = true;
    }
    // Any other byte is dropped and leaves the next letter's case alone.
  }
  return out;
}

absl::StatusOr<std::string> RedfishFieldName(std::string_view key) {
  std::string name = LowerCamelCase(key);
  if (name.empty()) {
    return absl::InvalidArgumentError(absl::StrCat("Invalid field name: ", std::string(key)));
  }
  return name;
}

}  // namespace vornal::usergrpcserver
