#include "cmd/api/restendpoint/metric_stream_slots.h"

#include <utility>

namespace vornal::restendpoint {

MetricStreamSlots::Slot::~Slot() {
  if (slots_ != nullptr) slots_->Give(user_);
}

std::optional<MetricStreamSlots::Slot> MetricStreamSlots::Take(const std::string& user) {
  const absl::MutexLock lock(&mu_);
  size_t& open = open_[user];
  if (open >= max_per_user_) return std::nullopt;
  ++open;
  return Slot(*this, user);
}

size_t MetricStreamSlots::OpenFor(const std::string& user) const {
  const absl::MutexLock lock(&mu_);
  const auto it = open_.find(user);
  return it == open_.end() ? 0 : it->second;
}

MetricStreamSlots::LoadTurn::~LoadTurn() {
  if (slots_ != nullptr) slots_->GiveLoadTurn(user_);
}

std::optional<MetricStreamSlots::LoadTurn> MetricStreamSlots::WaitForLoadTurn(
    const std::string& user, sched::Cancellation& cancelled) {
  TurnWaiter waiter;
  {
    const std::lock_guard<std::mutex> lock(loads_mutex_);
    UserLoads& loads = loading_[user];
    if (loads.waiting.empty() && loads.running < loads_per_user_) {
      ++loads.running;
      return LoadTurn(*this, user);
    }
    loads.waiting.push_back(&waiter);
  }
  // Registered without the lock: a registration on a cancelled request runs at once.
  const sched::Cancellation::Id registration = cancelled.Register([this, &waiter] {
    const std::lock_guard<std::mutex> lock(loads_mutex_);
    waiter.cancelled = true;
    waiter.woken.NotifyAll();
  });
  {
    std::unique_lock<std::mutex> lock(loads_mutex_);
    waiter.woken.Wait(lock, [&waiter]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
      return waiter.granted || waiter.cancelled;
    });
  }
  // Once this returns the callback no longer runs, and the waiter may go.
  cancelled.Unregister(registration);
  const std::lock_guard<std::mutex> lock(loads_mutex_);
  // A turn handed over as the client left is the stream's all the same: it gives it back
  // when its caller sees the client gone.
  if (waiter.granted) return LoadTurn(*this, user);
  const auto it = loading_.find(user);
  if (it != loading_.end()) {
    std::erase(it->second.waiting, &waiter);
    if (it->second.running == 0 && it->second.waiting.empty()) loading_.erase(it);
  }
  return std::nullopt;
}

void MetricStreamSlots::GiveLoadTurn(const std::string& user) {
  const std::lock_guard<std::mutex> lock(loads_mutex_);
  const auto it = loading_.find(user);
  if (it == loading_.end()) return;
  UserLoads& loads = it->second;
  if (!loads.waiting.empty()) {
    // The turn goes to the first waiter, the running count unchanged; it is woken under the
    // lock, so that its frame outlives the notification.
    TurnWaiter* next = loads.waiting.front();
    loads.waiting.pop_front();
    next->granted = true;
    next->woken.NotifyAll();
    return;
  }
  if (--loads.running == 0) loading_.erase(it);
}

size_t MetricStreamSlots::WaitingForTest(const std::string& user) {
  const std::lock_guard<std::mutex> lock(loads_mutex_);
  const auto it = loading_.find(user);
  return it == loading_.end() ? 0 : it->second.waiting.size();
}

void MetricStreamSlots::Give(const std::string& user) {
  const absl::MutexLock lock(&mu_);
  const auto it = open_.find(user);
  if (it == open_.end()) return;
  if (--it->second == 0) open_.erase(it);
}

}  // namespace vornal::restendpoint
