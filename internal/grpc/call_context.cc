#include "internal/grpc/call_context.h"

#include <condition_variable>
#include <thread>
#include <utility>

namespace vornal::grpc {

struct CallContext::CancelState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> cancelled{false};
  absl::Status why;  // guarded by mu
  // Registered callbacks by id, in the order they came; guarded by mu.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;  // guarded by mu
  // The thread that runs the callbacks, while one does; guarded by mu.
  std::thread::id running_thread;
  bool running = false;  // guarded by mu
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
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(cancel_->mu);
    if (cancel_->cancelled.load(std::memory_order_relaxed)) return;
    cancel_->why = why.ok() ? absl::CancelledError("context canceled") : std::move(why);
    cancel_->cancelled.store(true, std::memory_order_release);
    callbacks.swap(cancel_->callbacks);
    cancel_->running = true;
    cancel_->running_thread = std::this_thread::get_id();
  }
  cancel_->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  callbacks.clear();
  {
    std::lock_guard<std::mutex> lock(cancel_->mu);
    cancel_->running = false;
  }
  cancel_->cv.notify_all();
}

void CallContext::OnCancel(std::function<void()> fn) const { AddCancelCallback(std::move(fn)); }

uint64_t CallContext::AddCancelCallback(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(cancel_->mu);
    if (!cancel_->cancelled.load(std::memory_order_relaxed)) {
      const uint64_t id = cancel_->next_id++;
      cancel_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CallContext::RemoveCancelCallback(uint64_t id) const {
  if (id == 0) return;
  std::unique_lock<std::mutex> lock(cancel_->mu);
  if (cancel_->callbacks.erase(id) > 0) return;
  // Taken by a Cancel that may be running it now: wait for the callbacks' end, unless this is
  // one of them.
  if (cancel_->running_thread != std::this_thread::get_id()) {
    cancel_->cv.wait(lock, [this] { return !cancel_->running; });
  }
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
