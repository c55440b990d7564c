#ifndef VORNAL_PKG_JSON_READER_H_
#define VORNAL_PKG_JSON_READER_H_

#include <string_view>

#include "absl/status/statusor.h"
#include "nlohmann/json.hpp"

namespace vornal::json {

// Nesting deeper than this is refused. Every walker of values (copies, comparisons, the
// encoders of free-form data, the text renderings) recurses once per level, and handlers run
// on worker threads of 256 KiB stacks: at this depth each walker fits there with room to
// spare. MongoDB refuses documents nested deeper than 100 levels all the same.
inline constexpr int kMaxDepth = 100;

// Reads the whole of `text` as one JSON value; anything but white space after it is an
// error. Bytes that are not well-formed UTF-8 read as U+FFFD. Errors are InvalidArgument
// with a text fit for the client.
absl::StatusOr<nlohmann::json> Parse(std::string_view text);

// Reads one JSON value from the start of `text` and ignores whatever follows it, as a
// request body is read.
absl::StatusOr<nlohmann::json> ParseFirst(std::string_view text);

// Turns every number inside `value` into a double, the form free-form data holds.
void ConvertNumbersToDoubles(nlohmann::json& value);

// Member-name matching of the decoders: true when the names are equal ignoring letter case
// (ASCII, plus U+017F and U+212A, which fold to "s" and "k").
bool EqualFoldName(std::string_view a, std::string_view b);

// The kind of a value as error texts name it: "string", "number", "bool", "array",
// "object" or "null".
const char* KindName(const nlohmann::json& value);

}  // namespace vornal::json

#endif  // VORNAL_PKG_JSON_READER_H_
