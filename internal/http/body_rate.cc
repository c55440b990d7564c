#include "internal/http/body_rate.h"

namespace vornal::http {

BodyRate::BodyRate(size_t min_rate, Clock::duration window, size_t grace_bytes,
                   Clock::time_point start)
    : min_rate_(window > Clock::duration::zero() ? min_rate : 0),
      window_(window),
      grace_bytes_(grace_bytes),
      last_look_(start) {
  if (min_rate_ > 0) samples_.push_back(Sample{Clock::duration::zero(), 0});
}

bool BodyRate::Keeps(Clock::time_point now, bool held_back) {
  if (min_rate_ == 0) return true;
  // The span between two looks is the sender's only when the server held it back at neither:
  // the server's wait may have begun just after one look or ended just before the other.
  if (now > last_look_ && !held_back && !last_held_back_) counted_ += now - last_look_;
  if (now > last_look_) last_look_ = now;
  last_held_back_ = held_back;
  if (samples_.back().counted != counted_ || samples_.back().received != received_) {
    samples_.push_back(Sample{counted_, received_});
  }
  const Clock::duration window_start = counted_ - window_;
  while (samples_.size() > 1 && samples_[1].counted <= window_start) samples_.pop_front();
  if (counted_ < window_ && received_ < grace_bytes_) return true;
  const Sample& from = samples_.front();
  const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(counted_ - from.counted);
  if (span <= std::chrono::nanoseconds::zero()) return true;
  // bytes / span >= min_rate, span in nanoseconds, without dividing.
  const long double brought = static_cast<long double>(received_ - from.received) * 1e9L;
  const long double asked = static_cast<long double>(min_rate_) * span.count();
  return brought >= asked;
}

}  // namespace vornal::http
