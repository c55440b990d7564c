#include "cmd/api/process/command.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "pkg/log/log.h"

namespace vornal::app {
namespace {

[[noreturn]] void FailExecuting(const CLI::App& root, const std::string& error) {
  std::cerr << "Error: " << error << "\n" << root.help() << std::flush;
  log::Fatal("Failed executing", {{"error", error}});
}

}  // namespace

int Execute(int argc, char** argv) {
  // Before anything logs: no request may wait for standard error.
  log::UseServiceLog();
  // No description: the usage lists the options and nothing else.
  CLI::App root("", "vornal-api");
  settings::Configure(root);
  const std::vector<std::string> args = settings::Global().NormalizeArgs(argc, argv);
  std::vector<const char*> arg_pointers;
  for (const std::string& arg : args) arg_pointers.push_back(arg.c_str());
  try {
    root.parse(static_cast<int>(arg_pointers.size()), arg_pointers.data());
  } catch (const CLI::CallForHelp&) {
    std::cout << root.help() << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    FailExecuting(root, e.what());
  }
  if (const std::optional<std::string> unknown = settings::Registry::UnknownOptionsMessage(root);
      unknown.has_value()) {
    FailExecuting(root, *unknown);
  }
  if (const std::optional<std::string> out_of_range = settings::Global().OutOfRangeMessage();
      out_of_range.has_value()) {
    FailExecuting(root, *out_of_range);
  }
  initConfig();
  run();
}

void initConfig(const settings::Registry& registry) {
  log::Level level = log::Level::kInfo;
  if (registry.GetBool("trace")) {
    level = log::Level::kTrace;
  } else if (registry.GetBool("debug")) {
    level = log::Level::kDebug;
  }
  log::SetLevel(level);
  // The service manager stamps each line itself.
  log::SetTimestamps(!registry.GetBool("systemd"));
}

}  // namespace vornal::app
