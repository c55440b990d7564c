#ifndef VORNAL_PKG_LOG_ASYNC_SINK_H_
#define VORNAL_PKG_LOG_ASYNC_SINK_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "pkg/log/sink.h"

namespace vornal::log {

// A sink that never makes its caller wait for the output: Write() puts the line on a queue of
// at most `max_bytes` and returns, and a writer thread of its own hands the queued lines to
// `out` in order. A slow or stalled output (a journal that does not read, a full pipe) stalls
// only that thread; while the queue is full, further lines are dropped and counted, and the
// count is handed to the tick (below) once the writer has caught up.
//
// The writer calls `tick(dropped)` about once a second, and as soon as it has written what was
// queued when lines were dropped, with the number dropped since the last call: the place for a
// logger to write what it held back and that lines were lost. The tick runs on the writer
// thread and may call Write().
//
// Flush() writes everything queued from the calling thread before it returns (the end of the
// process, a fatal line): what a process printed before it ends is never lost in the queue.
//
// Thread-safety: Write() and Flush() may be called from any thread. Destruction stops the
// writer thread, then writes what is still queued.
class AsyncSink : public Sink {
 public:
  using Tick = std::function<void(uint64_t dropped)>;

  // `out` is not owned and must outlive this sink.
  AsyncSink(Sink& out, size_t max_bytes, Tick tick = nullptr);
  ~AsyncSink() override;
  AsyncSink(const AsyncSink&) = delete;
  AsyncSink& operator=(const AsyncSink&) = delete;

  void Write(std::string_view line) override;
  void Flush() override;

  // Lines dropped so far, for tests.
  uint64_t DroppedForTest() const;

 private:
  void Run();
  // Writes `lines` to out_. REQUIRES: write_mu_ held.
  void WriteOut(std::deque<std::string>& lines) ABSL_EXCLUSIVE_LOCKS_REQUIRED(write_mu_);

  Sink& out_;
  const size_t max_bytes_;
  const Tick tick_;

  // Lock order: write_mu_ before mu_. write_mu_ is held while lines go to out_, so that lines
  // leave in the order they were queued whichever thread writes them.
  absl::Mutex write_mu_ ABSL_ACQUIRED_BEFORE(mu_);
  mutable absl::Mutex mu_;
  std::deque<std::string> queue_ ABSL_GUARDED_BY(mu_);
  size_t queued_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  // Dropped since the last tick, and in all.
  uint64_t dropped_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t dropped_total_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::thread writer_;
};

}  // namespace vornal::log

#endif  // VORNAL_PKG_LOG_ASYNC_SINK_H_
