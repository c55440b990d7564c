#ifndef VORNAL_INTERNAL_HTTP_URL_H_
#define VORNAL_INTERNAL_HTTP_URL_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/http/request.h"

namespace vornal::http {

// Percent-decodes `text`; with `plus_is_space` (query parts) "+" becomes a
// space. Nullopt for a "%" not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space);

// Percent-encodes a path for a Location header: letters, digits, "-._~" and
// "$&+,/:;=@" stay, every other byte becomes %XX.
std::string EscapePath(std::string_view path);

// Parses "a=1&b=2&a=3" into every value of each name. Pairs that contain ";"
// or a bad percent-escape are skipped, as are empty pairs.
QueryValues ParseQuery(std::string_view raw_query);

// The shortest equivalent of an absolute path: doubled slashes, "." and ".."
// segments removed ("/a/../b//c/." is "/b/c"). A trailing slash is kept, and
// the result always begins with "/".
std::string CleanPath(std::string_view path);

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_URL_H_
