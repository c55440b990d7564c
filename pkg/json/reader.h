#ifndef VORNAL_PKG_JSON_READER_H_
#define VORNAL_PKG_JSON_READER_H_

#include <string_view>

#include "absl/status/statusor.h"
#include "nlohmann/json.hpp"
#include "pkg/util/nesting.h"

namespace vornal::json {

// Nesting deeper than this is refused: the process's one bound (see util::kMaxNesting).
inline constexpr int kMaxDepth = util::kMaxNesting;
// What stored values may hold: documents as deep as MongoDB keeps them (100 levels), written
// before the bound above was lowered to it. Their walkers still fit a handler's stack.
inline constexpr int kMaxStoredDepth = 100;

// Reads the whole of `text` as one JSON value; anything but white space after it is an
// error. Bytes that are not well-formed UTF-8 read as U+FFFD. Errors are InvalidArgument
// with a text fit for the client.
absl::StatusOr<nlohmann::json> Parse(std::string_view text);

// As Parse, for text that the process stored itself (a cached record's field): nested up to
// kMaxStoredDepth, so that a record stored before the bound was lowered still reads.
absl::StatusOr<nlohmann::json> ParseStored(std::string_view text);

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
