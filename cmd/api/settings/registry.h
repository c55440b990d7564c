#ifndef VORNAL_CMD_API_SETTINGS_REGISTRY_H_
#define VORNAL_CMD_API_SETTINGS_REGISTRY_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/api/settings/option_spec.h"

namespace CLI {
class App;
}  // namespace CLI

namespace vornal::settings {

// The settings of the process by key (the option name). A value comes from, first that
// applies: the command line, the option's environment variable (its name in upper case with
// "-" as "_"; set to the empty text counts as unset), the option's default.
//
// Values are read when they are asked for, and the environment at that moment: nothing is
// cached. Text from the environment is read leniently (value_parsing.h): junk reads as false
// or 0. A number outside its option's range is refused on the command line while parsing and
// in the environment by OutOfRangeMessage() before anything reads it, so that PORT=70000
// never listens on the 4464 of its low bits.
//
// Thread-safety: Add() and BindTo() and the parse of the command line happen on the main
// thread before any component is built; after that the registry is only read, from any thread.
class Registry {
 public:
  // Looks an environment variable up; nullopt when it is not set.
  using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

  // A registry reading the process environment.
  Registry();
  // A registry reading its environment from `env` (tests).
  explicit Registry(EnvLookup env);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds an option. REQUIRES: its name is not there yet.
  void Add(const OptionSpec& def);

  // Registers every option on `app` as a long option bound to this registry, a hidden
  // catch-all for positional arguments (accepted and ignored), and keeps unknown options
  // for CheckNoUnknownOptions(). REQUIRES: `app` is parsed at most once.
  void BindTo(CLI::App& app);

  // The command line `argv` (program name first) as it is to be parsed: "--name=" of an
  // option that takes a value becomes "--name" and an empty value, so that the empty text is
  // that option's value (the parser would otherwise take the next argument for it).
  std::vector<std::string> NormalizeArgs(int argc, const char* const* argv) const;

  // The options that `app` did not know, as an error message naming them without their
  // values ("unknown option: --colour"); nullopt when there were none. A value is left out
  // because a misspelt secret option would otherwise be repeated in the log.
  static std::optional<std::string> UnknownOptionsMessage(const CLI::App& app);

  // The first numeric option (in key order) whose environment variable holds a number outside
  // the option's range, as an error message naming the variable and the value ("PORT: invalid
  // value \"70000\": not an unsigned number below 65536"); nullopt when every one fits.
  // Options given on the command line were checked there and are not looked at.
  std::optional<std::string> OutOfRangeMessage() const;

  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  std::uint8_t GetUint8(std::string_view key) const;
  std::uint16_t GetUint16(std::string_view key) const;
  std::uint32_t GetUint32(std::string_view key) const;
  std::uint64_t GetUint64(std::string_view key) const;

  // Every setting with its current value, rendered as "map[key:value key:value]" sorted by
  // key: booleans as true/false, numbers in decimal at the option's width, secrets as "***",
  // URLs that may carry credentials as RedactUrl() gives them.
  std::string Dump() const;

  // The keys in ascending order.
  std::vector<std::string> Keys() const;

 private:
  struct Entry {
    OptionSpec def;
    std::string env_name;
    bool given = false;    // on the command line
    std::string cli_text;  // the last value given on the command line
  };

  // The text of `key` before reading it as a type; nullopt for an unknown key.
  std::optional<std::string> RawValue(std::string_view key) const;

  const EnvLookup env_;
  std::map<std::string, Entry, std::less<>> entries_;  // node-based: BindTo() keeps pointers
  std::vector<std::string> positional_arguments_;      // parsed and ignored
};

}  // namespace vornal::settings

#endif  // VORNAL_CMD_API_SETTINGS_REGISTRY_H_
