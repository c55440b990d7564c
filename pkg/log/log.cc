#include "pkg/log/log.h"

#include <cstdlib>

#include "pkg/log/async_sink.h"

namespace vornal::log {

Logger& Root() {
  // Leaked on purpose: threads may log while the process ends.
  static Logger* const root = new Logger(*new FdSink(2));
  return *root;
}

void UseServiceLog() {
  [[maybe_unused]] static const bool once = [] {
    Logger& root = Root();
    root.SetValueLimits(kMaxValueBytes, kMaxMessageBytes);
    root.FoldRepeats(kRepeatInterval);
    // Leaked like the logger: its writer thread serves until the process ends.
    AsyncSink* const sink =
        new AsyncSink(*root.sink(), kServiceLogQueueBytes, [](uint64_t dropped) {
          Root().ReportHeld();
          Root().ReportDropped(dropped);
        });
    root.SetSink(sink);
    std::atexit([] { Flush(); });
    return true;
  }();
}

void Flush() {
  Root().ReportHeld(/*all=*/true);
  Root().sink()->Flush();
}

}  // namespace vornal::log
