#include "internal/budget/server_limits.h"

#include <sys/resource.h>

#include <algorithm>

#include "internal/budget/fair_share.h"

namespace vornal::budget {
namespace {

// Takes one of `max`; `before` is the count it found.
bool TryAcquire(std::atomic<size_t>& count, size_t max, size_t* before = nullptr) {
  size_t now = count.load(std::memory_order_relaxed);
  do {
    if (now >= max) return false;
  } while (!count.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel,
                                        std::memory_order_relaxed));
  if (before != nullptr) *before = now;
  return true;
}

}  // namespace

ServerBudget::ServerBudget(size_t max_connections, size_t max_handlers, size_t max_address_handlers,
                           size_t max_peer_connections, size_t reserve)
    : max_connections_(max_connections == 0 ? DefaultMaxConnections(reserve) : max_connections),
      max_handlers_(max_handlers),
      max_address_handlers_(max_address_handlers == 0 ? max_handlers : max_address_handlers),
      address_share_(FairShare::Shaped(max_handlers, 0, FairShare::Newcomer::kQuarter)),
      shares_(max_connections_, max_peer_connections) {
  if (max_handlers_ > 1) {
    address_slots_ = std::make_unique<std::atomic<uint32_t>[]>(kAddressSlots);
  }
}

bool ServerBudget::TryAcquireConnection() { return TryAcquire(connections_, max_connections_); }
void ServerBudget::ReleaseConnection() { connections_.fetch_sub(1, std::memory_order_acq_rel); }
bool ServerBudget::TryAcquireHandler() { return TryAcquire(handlers_, max_handlers_); }
void ServerBudget::ReleaseHandler() { handlers_.fetch_sub(1, std::memory_order_acq_rel); }
void ServerBudget::RetakeHandler() { handlers_.fetch_add(1, std::memory_order_acq_rel); }

bool ServerBudget::TryAcquireAddressHandler(uint64_t address) {
  if (address_slots_ == nullptr) return TryAcquireHandler();
  const auto index = static_cast<uint32_t>(address % kAddressSlots);
  // The process's place is taken first and the share judged by the count it found: requests
  // arriving together each count the places taken before them, so a burst cannot pass into the
  // reserve on a count that the others had already raised.
  size_t total = 0;
  if (!TryAcquire(handlers_, max_handlers_, &total)) {
    refusals_.Refused(index);
    return ReclaimFor(index);
  }
  std::atomic<uint32_t>& slot = address_slots_[index];
  uint32_t held = slot.load(std::memory_order_relaxed);
  // Nobody waits for a place (a refused request is answered at once): the addresses refused
  // lately stand for the demand, and while there are some every other holder contends.
  const bool contended = refusals_.OthersRefused(index);
  do {
    // The fair share's rule over the addresses that hold places: an address takes what the
    // others leave but the reserve; while others were refused lately, only up to its fair
    // part; a newcomer the reserve's small part.
    const size_t active = active_addresses_.load(std::memory_order_relaxed) + (held == 0 ? 1 : 0);
    if (held >= max_address_handlers_) {
      ReleaseHandler();
      refusals_.Refused(index);
      return false;
    }
    if (!FairGrants(address_share_, total, held, 1, active, contended ? active - 1 : 0)) {
      ReleaseHandler();
      refusals_.Refused(index);
      return ReclaimFor(index);
    }
  } while (!slot.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel,
                                       std::memory_order_relaxed));
  if (held == 0) active_addresses_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void ServerBudget::ReleaseSlot(std::atomic<uint32_t>& slot) {
  if (slot.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    active_addresses_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void ServerBudget::ReleaseAddressHandler(uint64_t address) {
  if (address_slots_ != nullptr) ReleaseSlot(address_slots_[address % kAddressSlots]);
  ReleaseHandler();
}

std::unique_ptr<LongHold> ServerBudget::HoldLong(uint64_t address) {
  const auto index = static_cast<uint32_t>(address % kAddressSlots);
  std::unique_ptr<LongHold> hold(new LongHold(index, std::chrono::steady_clock::now()));
  std::lock_guard<std::mutex> lock(holds_mu_);
  SlotHolds& holds = long_holds_[index];
  hold->prev_ = holds.last;
  if (holds.last != nullptr) {
    holds.last->next_ = hold.get();
  } else {
    holds.first = hold.get();
  }
  holds.last = hold.get();
  by_holds_.erase({holds.count, index});
  by_holds_.insert({++holds.count, index});
  return hold;
}

void ServerBudget::UnlinkLocked(LongHold& hold) {
  const auto it = long_holds_.find(hold.slot_);
  SlotHolds& holds = it->second;
  (hold.prev_ != nullptr ? hold.prev_->next_ : holds.first) = hold.next_;
  (hold.next_ != nullptr ? hold.next_->prev_ : holds.last) = hold.prev_;
  hold.prev_ = hold.next_ = nullptr;
  hold.linked_ = false;
  by_holds_.erase({holds.count, hold.slot_});
  if (--holds.count == 0) {
    long_holds_.erase(it);
  } else {
    by_holds_.insert({holds.count, hold.slot_});
  }
}

bool ServerBudget::EndLongHold(LongHold& hold) {
  std::lock_guard<std::mutex> lock(holds_mu_);
  if (hold.reclaimed_.load(std::memory_order_relaxed)) return false;
  if (hold.linked_) UnlinkLocked(hold);
  return true;
}

bool ServerBudget::ReclaimFor(uint32_t slot) {
  // Bodies looked at for the slowest: the oldest of the holder's, which have had longest to
  // come.
  constexpr int kLookedAt = 32;
  if (address_slots_ == nullptr ||
      address_slots_[slot].load(std::memory_order_relaxed) >= max_address_handlers_) {
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(holds_mu_);
  if (by_holds_.empty()) return false;
  auto largest = by_holds_.rbegin();
  if (largest->second == slot && ++largest == by_holds_.rend()) return false;
  const uint32_t from = largest->second;
  // Max-min: a place moves only from a holder that keeps at least as many as this one gets.
  if (address_slots_[from].load(std::memory_order_acquire) <
      address_slots_[slot].load(std::memory_order_acquire) + 2) {
    return false;
  }
  LongHold* slowest = nullptr;
  // The lowest rate: bytes over the time since the head, compared without dividing.
  auto slower = [now](const LongHold& a, const LongHold& b) {
    const auto age_a = static_cast<double>((now - a.since_).count()) + 1;
    const auto age_b = static_cast<double>((now - b.since_).count()) + 1;
    return static_cast<double>(a.bytes_.load(std::memory_order_relaxed)) * age_b <
           static_cast<double>(b.bytes_.load(std::memory_order_relaxed)) * age_a;
  };
  int looked = 0;
  for (LongHold* hold = long_holds_.find(from)->second.first; hold != nullptr && looked < kLookedAt;
       hold = hold->next_, ++looked) {
    if (slowest == nullptr || slower(*hold, *slowest)) slowest = hold;
  }
  UnlinkLocked(*slowest);
  slowest->reclaimed_.store(true, std::memory_order_release);
  // The process's count stays: the place changes hands.
  if (address_slots_[slot].fetch_add(1, std::memory_order_acq_rel) == 0) {
    active_addresses_.fetch_add(1, std::memory_order_acq_rel);
  }
  ReleaseSlot(address_slots_[from]);
  return true;
}

namespace {

size_t SoftDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace

size_t DefaultMaxConnections(size_t reserve) {
  const size_t descriptors = SoftDescriptorLimit();
  // Without a count of its own: store pools, outgoing clients, log files and
  // the listeners take an eighth of the table, 64 to 1024 descriptors. A
  // count larger than half the table leaves clients half of it all the same
  // (the outbound bounds are then more than the table can hold at once).
  if (reserve == 0) reserve = std::clamp<size_t>(descriptors / 8, 64, 1024);
  reserve = std::min(reserve, descriptors / 2);
  return descriptors > reserve + 16 ? descriptors - reserve : 16;
}

size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return SoftDescriptorLimit();
  }
  return SoftDescriptorLimit();
}

}  // namespace vornal::budget
