#include "internal/budget/fair_share.h"

#include <algorithm>
#include <utility>

#include "internal/sched/cancellation.h"
#include "internal/sched/condition.h"
#include "internal/sched/timer_thread.h"

namespace vornal::budget {

sched::TimerService& ProcessTimers() {
  // Kept to the end of the process: shares may be destroyed by static destructors.
  static sched::TimerThread* const timers = new sched::TimerThread();
  return *timers;
}

namespace {

// How many holders one release looks at past those it could serve: with many waiting holders
// a release stays cheap, and the ones it skips are served by the next.
constexpr size_t kServeScan = 64;

}  // namespace

struct FairShare::Waiter {
  HolderId id = 0;
  size_t n = 0;
  uint64_t seq = 0;
  bool granted = false;
  // Set for a caller that waits (Acquire); its own condition, so that a grant wakes it alone.
  sched::Condition* woken = nullptr;
  // Set for a queued continuation (Enqueue); the waiter is then the share's to delete.
  absl::AnyInvocable<void() &&> continuation;
};

FairShare::Config FairShare::Shaped(size_t capacity, size_t min_reserve, Newcomer newcomer) {
  Config config;
  config.capacity = std::max<size_t>(1, capacity);
  config.reserve = config.capacity / 8;
  if (config.capacity >= 2) {
    config.reserve = std::min(std::max(config.reserve, min_reserve), config.capacity - 1);
  }
  config.newcomer_bound =
      newcomer == Newcomer::kOneUnit ? 1 : std::max<size_t>(1, config.reserve / 4);
  return config;
}

FairShare::FairShare(Config config, sched::TimerService* timers)
    : config_([&config] {
        config.capacity = std::max<size_t>(1, config.capacity);
        config.reserve = std::min(config.reserve, config.capacity - 1);
        config.newcomer_bound = std::max<size_t>(1, config.newcomer_bound);
        return config;
      }()),
      timers_(timers) {}

FairShare::~FairShare() {
  const std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, holder] : holders_) {
    for (Waiter* waiter : holder.waiters) {
      if (waiter->woken == nullptr) delete waiter;
    }
  }
}

size_t FairShare::ActiveLocked(const Holder* holder) const {
  return holders_.size() + (holder == nullptr ? 1 : 0);
}

size_t GeneralUnits(const FairShare::Config& config) {
  return config.capacity - std::min(config.reserve, config.capacity - 1);
}

size_t FairPartOf(const FairShare::Config& config, size_t active) {
  // Rounded up: rounded down, units the parts leave over would stay idle while holders wait
  // (four holders of five units would hold one each). The capacity still bounds the total.
  const size_t holders = std::max<size_t>(1, active);
  return std::max<size_t>(1, (GeneralUnits(config) + holders - 1) / holders);
}

bool FairGrants(const FairShare::Config& config, size_t total, size_t mine, size_t n, size_t active,
                size_t others_waiting) {
  if (total + n > config.capacity) return false;
  if (total + n <= GeneralUnits(config)) {
    return others_waiting == 0 || mine + n <= FairPartOf(config, active);
  }
  return mine + n <= config.newcomer_bound;
}

namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void RefusalMark::Refused(uint64_t holder) {
  holder_.store(holder, std::memory_order_relaxed);
  at_ns_.store(SteadyNanos(), std::memory_order_release);
}

bool RefusalMark::OthersRefused(uint64_t holder) const {
  constexpr int64_t kWindowNs = 1'000'000'000;
  const int64_t at = at_ns_.load(std::memory_order_acquire);
  return at != 0 && SteadyNanos() - at < kWindowNs &&
         holder_.load(std::memory_order_relaxed) != holder;
}

bool FairWaits(size_t max_waiting, size_t total, size_t mine, size_t n, size_t waiting_holders) {
  if (total + n > max_waiting) return false;
  const size_t general = max_waiting - max_waiting / 8;
  if (total + n <= general && (waiting_holders <= 1 || mine + n <= general / waiting_holders)) {
    return true;
  }
  return mine + n <= std::max<size_t>(1, max_waiting / 32);
}

bool FairShare::FitsLocked(HolderId id, const Holder* holder, size_t n, bool queued) const {
  const size_t mine = holder == nullptr ? 0 : holder->held;
  const bool waits = holder != nullptr && !holder->waiters.empty();
  const size_t others_waiting = waiting_holders_ - (waits ? 1 : 0);
  // A request that does not wait in line yet may not pass a waiter that holds as little. Only
  // a newcomer's few units from the reserve pass a first in line that the share could not
  // serve now anyway (it waits for more than is free): the reserve is there to serve them at
  // once, and what the general part frees still goes to the line first.
  if (!queued && others_waiting > 0 && !queue_.empty()) {
    const auto& [first_held, seq, first_id] = *queue_.begin();
    if (first_id != id && first_held <= mine) {
      if (held_ + n <= GeneralUnits(config_)) return false;
      const auto first = holders_.find(first_id);
      if (first == holders_.end() || first->second.waiters.empty()) return false;
      if (FairGrants(config_, held_, first_held, first->second.waiters.front()->n,
                     ActiveLocked(&first->second), waiting_holders_ - 1)) {
        return false;
      }
    }
  }
  return FairGrants(config_, held_, mine, n, ActiveLocked(holder), others_waiting);
}

void FairShare::GrantLocked(HolderId id, Holder& holder, size_t n) {
  const size_t old_held = holder.held;
  holder.held += n;
  held_ += n;
  RekeyLocked(id, holder, old_held);
}

void FairShare::RekeyLocked(HolderId id, Holder& holder, size_t old_held) {
  if (holder.waiters.empty()) return;
  queue_.erase(QueueKey(old_held, holder.line_seq, id));
  // Behind the holders that already waited holding as much.
  holder.line_seq = next_seq_++;
  queue_.emplace(holder.held, holder.line_seq, id);
}

void FairShare::AddWaiterLocked(HolderId id, Holder& holder, Waiter* waiter) {
  waiter->id = id;
  waiter->seq = next_seq_++;
  if (holder.waiters.empty()) {
    ++waiting_holders_;
    holder.line_seq = waiter->seq;
    queue_.emplace(holder.held, holder.line_seq, id);
  }
  holder.waiters.push_back(waiter);
  holder.waiting_units += waiter->n;
  waiting_units_ += waiter->n;
}

void FairShare::RemoveWaiterLocked(HolderId id, Holder& holder, Waiter* waiter) {
  const bool first = holder.waiters.front() == waiter;
  if (first) queue_.erase(QueueKey(holder.held, holder.line_seq, id));
  holder.waiters.erase(std::find(holder.waiters.begin(), holder.waiters.end(), waiter));
  holder.waiting_units -= waiter->n;
  waiting_units_ -= waiter->n;
  if (holder.waiters.empty()) {
    --waiting_holders_;
  } else if (first) {
    queue_.emplace(holder.held, holder.line_seq, id);
  }
}

void FairShare::ForgetIfIdleLocked(HolderId id) {
  const auto it = holders_.find(id);
  if (it != holders_.end() && it->second.held == 0 && it->second.waiters.empty()) {
    holders_.erase(it);
  }
}

void FairShare::ServeLocked(std::deque<absl::AnyInvocable<void() &&>>& ready) {
  size_t skipped = 0;
  auto next = queue_.begin();
  while (next != queue_.end() && skipped < kServeScan && held_ < config_.capacity) {
    const HolderId id = std::get<2>(*next);
    Holder& holder = holders_.find(id)->second;
    Waiter* waiter = holder.waiters.front();
    if (!FitsLocked(id, &holder, waiter->n, /*queued=*/true)) {
      ++skipped;
      ++next;
      continue;
    }
    RemoveWaiterLocked(id, holder, waiter);
    GrantLocked(id, holder, waiter->n);
    ++wakeups_;
    waiter->granted = true;
    if (waiter->woken != nullptr) {
      waiter->woken->NotifyAll();
    } else {
      ready.push_back(std::move(waiter->continuation));
      delete waiter;
    }
    // The grant moved keys: look again from the fewest-held.
    next = queue_.begin();
  }
}

bool FairShare::TryAcquire(HolderId id, size_t n) {
  const std::lock_guard<std::mutex> lock(mu_);
  const auto it = holders_.find(id);
  Holder* holder = it == holders_.end() ? nullptr : &it->second;
  if (holder != nullptr && !holder->waiters.empty()) return false;
  if (!FitsLocked(id, holder, n, /*queued=*/false)) return false;
  GrantLocked(id, holder == nullptr ? holders_[id] : *holder, n);
  return true;
}

bool FairShare::Acquire(HolderId id, size_t n, Clock::time_point deadline) {
  return AcquireOrCancel(id, n, deadline, nullptr);
}

bool FairShare::Acquire(HolderId id, size_t n, Clock::time_point deadline,
                        sched::Cancellation& cancelled) {
  return AcquireOrCancel(id, n, deadline, &cancelled);
}

bool FairShare::AcquireOrCancel(HolderId id, size_t n, Clock::time_point deadline,
                                sched::Cancellation* cancelled) {
  if (n > config_.capacity) return false;
  std::deque<absl::AnyInvocable<void() &&>> ready;
  sched::Condition woken;
  Waiter waiter;
  waiter.n = n;
  waiter.woken = &woken;
  bool left = false;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    Holder& holder = holders_[id];
    if (holder.waiters.empty() && FitsLocked(id, &holder, n, /*queued=*/false)) {
      GrantLocked(id, holder, n);
      return true;
    }
    AddWaiterLocked(id, holder, &waiter);
  }
  // Registered without the lock: on a caller that left already it runs at once, and takes it.
  const sched::Cancellation::Id registration =
      cancelled == nullptr ? 0 : cancelled->Register([this, &woken, &left] {
        const std::lock_guard<std::mutex> lock(mu_);
        left = true;
        woken.NotifyAll();
      });
  bool granted;
  {
    std::unique_lock<std::mutex> lock(mu_);
    const auto done = [&waiter, &left] { return waiter.granted || left; };
    if (deadline == Clock::time_point::max()) {
      woken.Wait(lock, done);
    } else {
      woken.WaitUntil(lock, timers_ != nullptr ? *timers_ : ProcessTimers(), deadline, done);
    }
    granted = waiter.granted;
    if (!granted) {
      RemoveWaiterLocked(id, holders_.find(id)->second, &waiter);
      ForgetIfIdleLocked(id);
      // One holder fewer: the fair part of the others grows.
      ServeLocked(ready);
    }
  }
  // Once this returns the callback no longer runs, and the waiter may go.
  if (cancelled != nullptr) cancelled->Unregister(registration);
  for (auto& run : ready) std::move(run)();
  return granted;
}

bool FairShare::Enqueue(HolderId id, size_t n, absl::AnyInvocable<void() &&> granted,
                        size_t max_waiting) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = holders_.find(id);
    Holder* holder = it == holders_.end() ? nullptr : &it->second;
    if ((holder == nullptr || holder->waiters.empty()) &&
        FitsLocked(id, holder, n, /*queued=*/false)) {
      GrantLocked(id, holder == nullptr ? holders_[id] : *holder, n);
    } else {
      const size_t mine = holder == nullptr ? 0 : holder->waiting_units;
      if (n > config_.capacity || !FairWaits(max_waiting, waiting_units_, mine, n,
                                             waiting_holders_ + (mine == 0 ? 1 : 0))) {
        return false;
      }
      auto* waiter = new Waiter();
      waiter->n = n;
      waiter->continuation = std::move(granted);
      AddWaiterLocked(id, holder == nullptr ? holders_[id] : *holder, waiter);
      return true;
    }
  }
  std::move(granted)();
  return true;
}

void FairShare::Release(HolderId id, size_t n) {
  std::deque<absl::AnyInvocable<void() &&>> ready;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    const auto it = holders_.find(id);
    if (it == holders_.end()) return;
    Holder& holder = it->second;
    const size_t taken = std::min(n, holder.held);
    const size_t old_held = holder.held;
    holder.held -= taken;
    held_ -= taken;
    RekeyLocked(id, holder, old_held);
    ForgetIfIdleLocked(id);
    ServeLocked(ready);
  }
  for (auto& run : ready) std::move(run)();
}

size_t FairShare::FairPart(HolderId id) const {
  const std::lock_guard<std::mutex> lock(mu_);
  const auto it = holders_.find(id);
  const Holder* holder = it == holders_.end() ? nullptr : &it->second;
  return FairPartOf(config_, ActiveLocked(holder));
}

size_t FairShare::held() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

size_t FairShare::HeldBy(HolderId id) const {
  const std::lock_guard<std::mutex> lock(mu_);
  const auto it = holders_.find(id);
  return it == holders_.end() ? 0 : it->second.held;
}

size_t FairShare::waiting() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return waiting_units_;
}

bool FairShare::FirstInLine(HolderId* holder, size_t* n) const {
  const std::lock_guard<std::mutex> lock(mu_);
  if (queue_.empty()) return false;
  const HolderId id = std::get<2>(*queue_.begin());
  const auto it = holders_.find(id);
  if (it == holders_.end() || it->second.waiters.empty()) return false;
  *holder = id;
  *n = it->second.waiters.front()->n;
  return true;
}

uint64_t FairShare::WakeupsForTest() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return wakeups_;
}

FairLease& FairLease::operator=(FairLease&& other) noexcept {
  if (this != &other) {
    Reset();
    share_ = std::exchange(other.share_, nullptr);
    holder_ = other.holder_;
    n_ = other.n_;
  }
  return *this;
}

void FairLease::Reset() {
  if (share_ != nullptr) std::exchange(share_, nullptr)->Release(holder_, n_);
}

}  // namespace vornal::budget
