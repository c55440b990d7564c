#include <signal.h>

#include <cstdlib>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "cmd/api/app/app.h"
#include "cmd/api/process/command.h"
#include "cmd/api/process/interrupt.h"
#include "cmd/api/settings/settings.h"
#include "pkg/log/log.h"

namespace vornal::app {

void run() {
  // A peer that goes away must fail the write on its connection, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  // Never destroyed: serve tasks use the components until the process ends.
  App* const app = new App();

  // Subscribed before the started line, so that an interrupt sent by whoever waits for that
  // line is the shutdown's and not the default end.
  SubscribeToInterrupt();
  log::Info("Vornal API service started");
  if (log::Enabled(log::Level::kDebug)) {
    log::Debugf("Using settings: %s", settings::Global().Dump());
  }

  WaitForInterrupt();
  const absl::Time deadline = absl::Now() + absl::Seconds(5);
  app->Shutdown(deadline);
  log::Info("HTTP2 endpoint shutdown");
  log::Info("Shutting down");
  log::Flush();
  // Threads of the servers may still run: end without running destructors under them.
  std::_Exit(0);
}

}  // namespace vornal::app
