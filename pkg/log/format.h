#ifndef VORNAL_PKG_LOG_FORMAT_H_
#define VORNAL_PKG_LOG_FORMAT_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "pkg/log/level.h"

namespace vornal::log {

// The text form of an entry, one line of key=value pairs:
//
//   time="2024-05-01T12:00:00+02:00" level=info msg="Listening on port 3000" component=X
//
// "time" (left out when absent), "level" and "msg" come first, then the fields sorted by key.
// A value is written bare when it consists only of ASCII letters, digits and - . _ / @ ^ +
// (the empty value included); otherwise it is put in double quotes with backslash escapes.

// True when `value` has to be quoted.
bool NeedsQuoting(std::string_view value);

// Appends `value` to `out`, quoted and escaped when NeedsQuoting(value): \" and \\, the named
// escapes \a \b \f \n \r \t \v, \xNN for other ASCII controls and for bytes that are not
// UTF-8, \u00NN for the C1 controls; other UTF-8 text is kept.
void AppendValue(std::string& out, std::string_view value);

// RFC 3339 with seconds and the zone offset: "2024-05-01T12:00:00+02:00", "...Z" in UTC.
std::string FormatTimestamp(absl::Time time, absl::TimeZone zone);

// One field: key and value text before quoting.
using FieldText = std::pair<std::string_view, std::string_view>;

// The complete line, ending in "\n". `fields` are sorted here (stable, by key); when a key
// occurs more than once only its last value is written.
std::string FormatLine(std::optional<std::string_view> timestamp, Level level, std::string_view msg,
                       std::vector<FieldText> fields);

}  // namespace vornal::log

#endif  // VORNAL_PKG_LOG_FORMAT_H_
