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

void MetricStreamSlots::Give(const std::string& user) {
  const absl::MutexLock lock(&mu_);
  const auto it = open_.find(user);
  if (it == open_.end()) return;
  if (--it->second == 0) open_.erase(it);
}

}  // namespace vornal::restendpoint
