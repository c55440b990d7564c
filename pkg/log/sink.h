#ifndef VORNAL_PKG_LOG_SINK_H_
#define VORNAL_PKG_LOG_SINK_H_

#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace vornal::log {

// Where finished lines go. Write() receives one complete line (with its "\n") per entry and
// may be called from any thread at once; an implementation keeps lines whole.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  // Returns once every line written so far has left for its destination (for a sink that
  // queues lines); the end of the process calls it.
  virtual void Flush() {}
};

// Writes each line to a file descriptor (standard error by default) with one write(2) call,
// repeated only when the kernel takes part of it, under a mutex so that lines of different
// threads never interleave. Errors are ignored: there is nowhere left to report them.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd = 2) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  const int fd_;
  absl::Mutex mu_;
};

}  // namespace vornal::log

#endif  // VORNAL_PKG_LOG_SINK_H_
