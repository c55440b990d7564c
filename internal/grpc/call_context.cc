#include "internal/grpc/call_context.h"

#include <condition_variable>

namespace vornal::grpc {

struct CallContext::CancelState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> cancelled{false};
  absl::Status why;                              // guarded by mu
  std::vector<std::function<void()>> callbacks;  // guarded by mu
};

CallContext::CallContext()
    : metadata_(std::make_shared<const Metadata>()),
      cancel_(std::make_shared<CancelState>()),
      values_(std::make_shared<const std::map<std::string, std::any, std::less<>>>()) {}

bool CallContext::IsCancelled() const {
  if (cancel_->cancelled.load(std::memory_order_acquire)) return true;
  if (deadline_ && Clock::now() >= *deadline_) {
    Cancel(absl::DeadlineExceededError("context deadline exceeded"));
    return true;
  }
  return false;
}

absl::Status CallContext::CancellationStatus() const {
  if (!IsCancelled()) return absl::OkStatus();
  std::lock_guard<std::mutex> lock(cancel_->mu);
  return cancel_->why;
}

void CallContext::Cancel(absl::Status why) const {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(cancel_->mu);
    if (cancel_->cancelled.load(std::memory_order_relaxed)) return;
    cancel_->why = why.ok() ? absl::CancelledError("context canceled") : std::move(why);
    cancel_->cancelled.store(true, std::memory_order_release);
    callbacks.swap(cancel_->callbacks);
  }
  cancel_->cv.notify_all();
  for (auto& fn : callbacks) fn();
}

void CallContext::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(cancel_->mu);
    if (!cancel_->cancelled.load(std::memory_order_relaxed)) {
      cancel_->callbacks.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

bool CallContext::WaitForCancel(Clock::duration timeout) const {
  Clock::time_point until = Clock::now() + timeout;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  {
    std::unique_lock<std::mutex> lock(cancel_->mu);
    if (cancel_->cv.wait_until(
            lock, until, [this] { return cancel_->cancelled.load(std::memory_order_relaxed); })) {
      return true;
    }
  }
  return IsCancelled();
}

const std::any* CallContext::Value(std::string_view key) const {
  auto it = values_->find(key);
  return it == values_->end() ? nullptr : &it->second;
}

CallContext CallContext::WithValue(std::string key, std::any value) const {
  CallContext copy = *this;
  auto values = std::make_shared<std::map<std::string, std::any, std::less<>>>(*values_);
  (*values)[std::move(key)] = std::move(value);
  copy.values_ = std::move(values);
  return copy;
}

CallContext& CallContext::set_method(std::string method) {
  method_ = std::move(method);
  return *this;
}
CallContext& CallContext::set_metadata(Metadata md) {
  metadata_ = std::make_shared<const Metadata>(std::move(md));
  return *this;
}
CallContext& CallContext::set_peer(std::string peer) {
  peer_ = std::move(peer);
  return *this;
}
CallContext& CallContext::set_connection_id(std::string id) {
  connection_id_ = std::move(id);
  return *this;
}
CallContext& CallContext::set_deadline(Clock::time_point deadline) {
  deadline_ = deadline;
  return *this;
}
CallContext& CallContext::set_transport(CallTransport* transport) {
  transport_ = transport;
  return *this;
}

}  // namespace vornal::grpc
