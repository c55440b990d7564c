#ifndef VORNAL_CMD_API_PROCESS_COMMAND_H_
#define VORNAL_CMD_API_PROCESS_COMMAND_H_

#include "cmd/api/settings/registry.h"
#include "cmd/api/settings/settings.h"

namespace vornal::app {

// The root command vornal-api: registers the options, parses the command line, sets up
// logging and runs the service. Returns only for a help request (0). A parse failure prints
// the parser's message and the usage, logs "Failed executing" and ends with status 1.
int Execute(int argc, char** argv);

// The logging set-up from `registry`: level info, debug with `debug`, trace with `trace`
// (trace wins); lines without their timestamp with `systemd`.
void initConfig(const settings::Registry& registry = settings::Global());

// The service: builds every component, announces the start, dumps the settings at debug
// level, waits for an interrupt and shuts down within 5 seconds. Ends the process with
// status 0 after the interrupt (or 1 after a fatal start-up failure); never returns.
[[noreturn]] void run();

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_PROCESS_COMMAND_H_
