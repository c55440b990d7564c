/*
 * Keeps two independent limits: open streams per user, counted under mu_, and running loads,
 * counted by loads_. Take raises a user's count and returns a Slot whose destructor lowers it
 * through Give. WaitForLoadTurn never holds mu_, so a stream waiting for its turn does not hold up
 * Take, Give or OpenFor.
 */
#include "cmd/api/restendpoint/metric_stream_slots.h"

#include <utility>

#include "internal/budget/holder.h"

namespace vornal::restendpoint {

MetricStreamSlots::MetricStreamSlots(size_t max_per_user, size_t load_turns)
    : max_per_user_(max_per_user), loads_(budget::FairShare::Shaped(load_turns)) {}

MetricStreamSlots::Slot::~Slot() {
  // A moved-from Slot holds null, so one place is given back once however often the Slot was
  // moved.
  if (slots_ != nullptr) slots_->Give(user_);
}

std::optional<MetricStreamSlots::Slot> MetricStreamSlots::Take(const std::string& user) {
  const absl::MutexLock lock(&mu_);
  // A user not yet in the map starts at 0 here.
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

std::optional<MetricStreamSlots::LoadTurn> MetricStreamSlots::WaitForLoadTurn(
    const std::string& user, sched::Cancellation& cancelled) {
  const budget::HolderId holder =
      user.empty() ? budget::kServerHolder : budget::HolderOfAccount(user);
  // A stream waits as long as its client stays: a turn comes with the next ended load.
  if (!loads_.Acquire(holder, 1, budget::FairShare::Clock::time_point::max(), cancelled)) {
    return std::nullopt;
  }
  return LoadTurn(loads_, holder, 1);
}

void MetricStreamSlots::Give(const std::string& user) {
  const absl::MutexLock lock(&mu_);
  const auto it = open_.find(user);
  if (it == open_.end()) return;
  // Dropping the entry at zero keeps the map from growing with users who have left.
  if (--it->second == 0) open_.erase(it);
}

}  // namespace vornal::restendpoint
