#ifndef VORNAL_INTERNAL_HTTP_BODY_RATE_H_
#define VORNAL_INTERNAL_HTTP_BODY_RATE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace vornal::http {

// The pace of one request body against a minimum rate (see ServerLimits::min_body_rate): once
// the body brought `grace_bytes` or its first window passed, the bytes of the last window must
// average the rate. A body that brings a byte now and then, each just within the body
// time-out, falls below it at the end of its first window.
//
// Only the sender's time is measured: a look at which the server holds the sender back (a
// handler that has not read what came, a window the server keeps closed) leaves the time
// since the previous look out of the windows, so the server's own waits never count against
// the sender.
//
// Thread safety: used on one thread (the connection's I/O thread).
class BodyRate {
 public:
  using Clock = std::chrono::steady_clock;

  // Measures nothing: every look keeps the pace.
  BodyRate() = default;
  // `min_rate` bytes a second (0: measures nothing) over `window`, from `start` on.
  BodyRate(size_t min_rate, Clock::duration window, size_t grace_bytes, Clock::time_point start);

  explicit operator bool() const { return min_rate_ > 0; }
  // `n` body bytes came.
  void Add(size_t n) { received_ += n; }
  // Looks at the body at `now`; `held_back` when the server holds the sender back now. False
  // once the body fell below the minimum rate.
  bool Keeps(Clock::time_point now, bool held_back);

 private:
  // What the body brought by a point of the sender's time.
  struct Sample {
    Clock::duration counted;
    uint64_t received;
  };

  size_t min_rate_ = 0;
  Clock::duration window_{};
  size_t grace_bytes_ = 0;
  Clock::time_point last_look_{};
  bool last_held_back_ = false;
  // The sender's time so far, and the bytes it brought.
  Clock::duration counted_{};
  uint64_t received_ = 0;
  // Oldest first; the first is the last one at or before the start of the current window.
  std::deque<Sample> samples_;
};

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_BODY_RATE_H_
