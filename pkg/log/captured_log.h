#ifndef VORNAL_PKG_LOG_CAPTURED_LOG_H_
#define VORNAL_PKG_LOG_CAPTURED_LOG_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "pkg/log/logger.h"
#include "pkg/log/sink.h"

namespace vornal::log {

// For tests: while it lives, the lines of `logger` (the process-wide logger by default) are
// kept here instead of going to standard error; the earlier sink is restored on destruction.
//
//   log::CapturedLog captured;
//   component.DoSomething();
//   EXPECT_TRUE(captured.Contains("level=error msg=\"Failed sending\""));
//
// Thread-safety: lines may arrive from any thread; the accessors may be called at any time.
// Threads that log must have stopped before it is destroyed.
class CapturedLog : public Sink {
 public:
  CapturedLog();
  explicit CapturedLog(Logger& logger);
  ~CapturedLog() override;
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  void Write(std::string_view line) override;

  // Every line so far, each with its "\n".
  std::vector<std::string> Lines() const;
  // True when some line contains `text`.
  bool Contains(std::string_view text) const;

 private:
  Logger& logger_;
  Sink* const previous_;
  mutable absl::Mutex mu_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
};

}  // namespace vornal::log

#endif  // VORNAL_PKG_LOG_CAPTURED_LOG_H_
