#include "cmd/api/settings/registry.h"

#include <CLI/CLI.hpp>
#include <cstdlib>

#include "cmd/api/settings/url_redaction.h"
#include "cmd/api/settings/value_parsing.h"

namespace vornal::settings {
namespace {

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string EnvName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '-') {
      c = '_';
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

// The width of a numeric option; 0 for the others.
int NumberBits(OptionType type) {
  switch (type) {
    case OptionType::kUint8:
      return 8;
    case OptionType::kUint16:
      return 16;
    case OptionType::kUint32:
      return 32;
    case OptionType::kText:
    case OptionType::kBool:
      return 0;
  }
  return 0;
}

std::string InvalidNumber(std::string_view value, int bits) {
  return "invalid value \"" + std::string(value) + "\": not an unsigned number below " +
         std::to_string(std::uint64_t{1} << bits);
}

// A CLI11 check of one command-line value; an empty answer accepts it.
CLI::Validator StrictCheck(OptionType type) {
  switch (type) {
    case OptionType::kBool:
      return CLI::Validator(
          [](std::string& value) -> std::string {
            if (ParseBool(value).has_value()) return "";
            return "invalid value \"" + value + "\": not a boolean";
          },
          "", "");
    case OptionType::kUint8:
    case OptionType::kUint16:
    case OptionType::kUint32: {
      const int bits = NumberBits(type);
      return CLI::Validator(
          [bits](std::string& value) -> std::string {
            if (ParseUnsigned(value, bits).has_value()) return "";
            return InvalidNumber(value, bits);
          },
          "", "");
    }
    case OptionType::kText:
      break;
  }
  return CLI::Validator([](std::string&) { return std::string(); }, "", "");
}

std::string HelpText(const OptionSpec& def) {
  std::string help(def.help);
  const bool shows_default = !def.default_value.empty() && def.default_value != "false";
  if (shows_default) help.append(" (default ").append(def.default_value).append(")");
  return help;
}

}  // namespace

Registry::Registry() : Registry(ProcessEnv) {}

Registry::Registry(EnvLookup env) : env_(std::move(env)) {}

void Registry::Add(const OptionSpec& def) {
  Entry entry;
  entry.def = def;
  entry.env_name = EnvName(def.name);
  entries_.emplace(std::string(def.name), std::move(entry));
}

void Registry::BindTo(CLI::App& app) {
  app.allow_extras();
  for (auto& [name, entry] : entries_) {
    Entry* const bound = &entry;
    const std::string flag = "--" + name;
    CLI::Option* option = nullptr;
    switch (entry.def.type) {
      case OptionType::kBool:
        // Alone it gives "true"; "--debug=false" is accepted too.
        option = app.add_flag(flag, entry.cli_text, HelpText(entry.def));
        break;
      case OptionType::kUint8:
        option = app.add_option(flag, entry.cli_text, HelpText(entry.def))->type_name("uint8");
        break;
      case OptionType::kUint16:
        option = app.add_option(flag, entry.cli_text, HelpText(entry.def))->type_name("uint16");
        break;
      case OptionType::kUint32:
        option = app.add_option(flag, entry.cli_text, HelpText(entry.def))->type_name("uint32");
        break;
      case OptionType::kText:
        option = app.add_option(flag, entry.cli_text, HelpText(entry.def))->type_name("string");
        break;
    }
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->check(StrictCheck(entry.def.type))
        ->each([bound](const std::string&) { bound->given = true; });
  }
  // Positional arguments are accepted and ignored; the empty group hides them from the usage.
  app.add_option("args", positional_arguments_)->group("");
}

std::vector<std::string> Registry::NormalizeArgs(int argc, const char* const* argv) const {
  std::vector<std::string> args;
  bool options_ended = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") options_ended = true;
    if (i > 0 && !options_ended && arg.size() > 3 && arg.starts_with("--") && arg.ends_with("=")) {
      const auto it = entries_.find(arg.substr(2, arg.size() - 3));
      if (it != entries_.end() && it->second.def.type != OptionType::kBool) {
        args.emplace_back(arg.substr(0, arg.size() - 1));
        args.emplace_back();
        continue;
      }
    }
    args.emplace_back(arg);
  }
  return args;
}

std::optional<std::string> Registry::UnknownOptionsMessage(const CLI::App& app) {
  std::string names;
  int count = 0;
  for (const std::string& arg : app.remaining()) {
    if (arg == "--") continue;  // the end of the options; what follows is positional
    if (count++ > 0) names.append(", ");
    names.append(arg.substr(0, arg.find('=')));
  }
  if (count == 0) return std::nullopt;
  return (count == 1 ? "unknown option: " : "unknown options: ") + names;
}

std::optional<std::string> Registry::OutOfRangeMessage() const {
  for (const auto& [name, entry] : entries_) {
    const int bits = NumberBits(entry.def.type);
    if (bits == 0 || entry.given) continue;
    const std::optional<std::string> env = env_(entry.env_name);
    if (env.has_value() && IsNumberOutOfRange(*env, bits)) {
      return entry.env_name + ": " + InvalidNumber(*env, bits);
    }
  }
  return std::nullopt;
}

std::optional<std::string> Registry::RawValue(std::string_view key) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const Entry& entry = it->second;
  if (entry.given) return entry.cli_text;
  if (std::optional<std::string> env = env_(entry.env_name); env.has_value() && !env->empty()) {
    return env;
  }
  return std::string(entry.def.default_value);
}

std::string Registry::GetString(std::string_view key) const { return RawValue(key).value_or(""); }

bool Registry::GetBool(std::string_view key) const {
  return ReadBoolLeniently(RawValue(key).value_or(""));
}

std::uint8_t Registry::GetUint8(std::string_view key) const {
  return static_cast<std::uint8_t>(GetUint64(key));
}

std::uint16_t Registry::GetUint16(std::string_view key) const {
  return static_cast<std::uint16_t>(GetUint64(key));
}

std::uint32_t Registry::GetUint32(std::string_view key) const {
  return static_cast<std::uint32_t>(GetUint64(key));
}

std::uint64_t Registry::GetUint64(std::string_view key) const {
  return ReadUnsignedLeniently(RawValue(key).value_or(""));
}

std::string Registry::Dump() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, entry] : entries_) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(name).push_back(':');
    if (entry.def.secret) {
      out.append("***");
      continue;
    }
    switch (entry.def.type) {
      case OptionType::kBool:
        out.append(GetBool(name) ? "true" : "false");
        break;
      case OptionType::kUint8:
        out.append(std::to_string(GetUint8(name)));
        break;
      case OptionType::kUint16:
        out.append(std::to_string(GetUint16(name)));
        break;
      case OptionType::kUint32:
        out.append(std::to_string(GetUint32(name)));
        break;
      case OptionType::kText:
        out.append(entry.def.url_with_credentials ? RedactUrl(GetString(name)) : GetString(name));
        break;
    }
  }
  out.push_back(']');
  return out;
}

std::vector<std::string> Registry::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) keys.push_back(name);
  return keys;
}

}  // namespace vornal::settings
