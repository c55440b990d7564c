#ifndef VORNAL_CMD_API_SETTINGS_OPTION_SPEC_H_
#define VORNAL_CMD_API_SETTINGS_OPTION_SPEC_H_

#include <span>
#include <string_view>

namespace vornal::settings {

// How the value of an option is read and checked on the command line.
enum class OptionType {
  kText,
  kBool,    // alone on the command line it means true
  kUint8,   // unsigned, at most 255, on the command line and in the environment
  kUint16,  // unsigned, at most 65535, on the command line and in the environment
  kUint32,  // unsigned, at most 4294967295: counts a large deployment takes past 65535
};

// One option of the command: its key in the registry (also the long option name), type,
// default and usage text, and how the settings dump shows its value.
struct OptionSpec {
  std::string_view name;
  OptionType type;
  // The value when neither the command line nor the environment gives one, as text.
  std::string_view default_value;
  std::string_view help;
  // Never shown: the settings dump writes "***".
  bool secret = false;
  // A URL that may carry credentials: shown without its user information and query.
  bool url_with_credentials = false;
};

// Every option of vornal-api in registration order (alphabetical), the token-signing key
// last.
std::span<const OptionSpec> AllOptions();

}  // namespace vornal::settings

#endif  // VORNAL_CMD_API_SETTINGS_OPTION_SPEC_H_
