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
      address_share_(FairShare::Shaped(max_handlers)),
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
  // The process's place is taken first and the share judged by the count it found: requests
  // arriving together each count the places taken before them, so a burst cannot pass into the
  // reserve on a count that the others had already raised.
  size_t total = 0;
  if (!TryAcquire(handlers_, max_handlers_, &total)) return false;
  std::atomic<uint32_t>& slot = address_slots_[address % kAddressSlots];
  uint32_t held = slot.load(std::memory_order_relaxed);
  do {
    // The fair share's rule over the addresses that hold places: alone, an address takes all
    // but the reserve; with others, its fair part; a newcomer the reserve's small part.
    // Nobody waits for a place (a refused request is answered at once), so every other holder
    // counts as contending.
    const size_t active = active_addresses_.load(std::memory_order_relaxed) + (held == 0 ? 1 : 0);
    if (held >= max_address_handlers_ ||
        !FairGrants(address_share_, total, held, 1, active, active - 1)) {
      ReleaseHandler();
      return false;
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
