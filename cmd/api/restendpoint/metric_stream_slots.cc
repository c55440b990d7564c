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

MetricStreamSlots::LoadTurn::~LoadTurn() { slots_.GiveLoadTurn(user_); }

MetricStreamSlots::LoadTurn MetricStreamSlots::WaitForLoadTurn(const std::string& user) {
  std::unique_lock<std::mutex> lock(loads_mutex_);
  load_ended_.Wait(lock, [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    const auto it = loading_.find(user);
    return it == loading_.end() || it->second < loads_per_user_;
  });
  ++loading_[user];
  return LoadTurn(*this, user);
}

void MetricStreamSlots::GiveLoadTurn(const std::string& user) {
  {
    const std::lock_guard<std::mutex> lock(loads_mutex_);
    const auto it = loading_.find(user);
    if (it != loading_.end() && --it->second == 0) loading_.erase(it);
  }
  load_ended_.NotifyAll();
}

void MetricStreamSlots::Give(const std::string& user) {
  const absl::MutexLock lock(&mu_);
  const auto it = open_.find(user);
  if (it == open_.end()) return;
  if (--it->second == 0) open_.erase(it);
}

}  // namespace vornal::restendpoint
