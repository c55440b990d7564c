#ifndef VORNAL_CMD_API_SETTINGS_URL_REDACTION_H_
#define VORNAL_CMD_API_SETTINGS_URL_REDACTION_H_

#include <string>
#include <string_view>

namespace vornal::settings {

// A URL fit for a log line: scheme://host:port/path, without user information, query or
// fragment ("influx://token@db:8086/org?x=1" gives "influx://db:8086/org"). Everything up to
// the last "@" is taken for user information, so a password holding "/", "?" or "#" never
// shows; when in doubt more is left out, never less.
std::string RedactUrl(std::string_view url);

}  // namespace vornal::settings

#endif  // VORNAL_CMD_API_SETTINGS_URL_REDACTION_H_
