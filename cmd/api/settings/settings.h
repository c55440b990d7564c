#ifndef VORNAL_CMD_API_SETTINGS_SETTINGS_H_
#define VORNAL_CMD_API_SETTINGS_SETTINGS_H_

// The process-wide settings registry and the readers every component uses:
//
//   const std::uint16_t port = settings::GetUint16("port");
//   if (settings::GetBool("show-hidden")) ...
//
// Read a setting when it is needed; nothing caches it on the reader's behalf.

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/api/settings/registry.h"

namespace CLI {
class App;
}  // namespace CLI

namespace vornal::settings {

// The one registry of the process, reading the process environment. Never destroyed.
Registry& Global();

// Adds every option of vornal-api to Global() and registers them on the root command `root`.
// Called once, before the command line is parsed.
void Configure(CLI::App& root);

inline std::string GetString(std::string_view key) { return Global().GetString(key); }
inline bool GetBool(std::string_view key) { return Global().GetBool(key); }
inline std::uint8_t GetUint8(std::string_view key) { return Global().GetUint8(key); }
inline std::uint16_t GetUint16(std::string_view key) { return Global().GetUint16(key); }
inline std::uint32_t GetUint32(std::string_view key) { return Global().GetUint32(key); }
inline std::uint64_t GetUint64(std::string_view key) { return Global().GetUint64(key); }

}  // namespace vornal::settings

#endif  // VORNAL_CMD_API_SETTINGS_SETTINGS_H_
