#include "pkg/log/async_sink.h"

#include <utility>

#include "absl/time/clock.h"

namespace vornal::log {

AsyncSink::AsyncSink(Sink& out, size_t max_bytes, Tick tick)
    : out_(out), max_bytes_(max_bytes), tick_(std::move(tick)), writer_([this] { Run(); }) {}

AsyncSink::~AsyncSink() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  writer_.join();
  Flush();
}

void AsyncSink::Write(std::string_view line) {
  absl::MutexLock lock(&mu_);
  if (queued_bytes_ + line.size() > max_bytes_) {
    ++dropped_;
    ++dropped_total_;
    return;
  }
  queued_bytes_ += line.size();
  queue_.emplace_back(line);
}

void AsyncSink::Flush() {
  absl::MutexLock write_lock(&write_mu_);
  std::deque<std::string> lines;
  {
    absl::MutexLock lock(&mu_);
    lines.swap(queue_);
    queued_bytes_ = 0;
  }
  WriteOut(lines);
}

uint64_t AsyncSink::DroppedForTest() const {
  absl::MutexLock lock(&mu_);
  return dropped_total_;
}

void AsyncSink::WriteOut(std::deque<std::string>& lines) {
  for (const std::string& line : lines) out_.Write(line);
}

void AsyncSink::Run() {
  absl::Time next_tick = absl::Now() + absl::Seconds(1);
  for (;;) {
    uint64_t dropped = 0;
    bool stopping = false;
    {
      absl::MutexLock lock(&mu_);
      const auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return !queue_.empty() || stopping_;
      };
      mu_.AwaitWithDeadline(absl::Condition(&ready), next_tick);
      stopping = stopping_;
    }
    {
      absl::MutexLock write_lock(&write_mu_);
      std::deque<std::string> lines;
      {
        absl::MutexLock lock(&mu_);
        lines.swap(queue_);
        queued_bytes_ = 0;
        dropped = dropped_;
      }
      WriteOut(lines);
    }
    if (stopping) return;
    const absl::Time now = absl::Now();
    // Lost lines are told as soon as the queue has been written out; anything else waits for
    // the second.
    if (now >= next_tick || dropped > 0) {
      next_tick = now + absl::Seconds(1);
      {
        absl::MutexLock lock(&mu_);
        dropped = dropped_;
        dropped_ = 0;
      }
      if (tick_) tick_(dropped);
    }
  }
}

}  // namespace vornal::log
