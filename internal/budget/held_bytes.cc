#include "internal/budget/held_bytes.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/hash/hash.h"
#include "internal/budget/peer_address.h"
#include "internal/sched/condition.h"
#include "internal/sched/timer_service.h"

namespace vornal::budget {
namespace {

constexpr size_t kMiB = 1024 * 1024;
// Charges take bytes in blocks of this size at most (a 512th of the budget at least 4 KiB):
// a charge that grows and shrinks within a block touches the shared budget once.
constexpr size_t kMaxBlock = 64 * 1024;
constexpr size_t kMinBlock = 4 * 1024;
// Every charge that cannot be had now waits in the share's line: the line is bounded by the
// callers that wait (each wait is a caller's), not by a count of its own.
constexpr size_t kUnboundedLine = std::numeric_limits<size_t>::max() / 4;

// An answer none of whose bytes left for this long is stalled: its peer takes nothing. Its
// write time-out would end it in the end; a caller that waits for bytes need not wait that long,
// and half a second leaves a caller that came with the stalling answers served within a second.
constexpr int64_t kStalledForNs = 500'000'000;
// How long a wait goes before answers are taken back for it, so that waits the next releases
// serve take nothing back.
constexpr int64_t kReclaimAfterNs = 200'000'000;
constexpr int64_t kMillisNs = 1'000'000;
// Answers ended at once for one wait at most: their requests' other bytes come back with them.
constexpr size_t kReclaimBatch = 64;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// One wait for bytes, shared between the waiter and the share's continuation that grants it.
struct HeldBytes::Grant {
  std::mutex mu;
  sched::Condition woken;
  bool granted ABSL_GUARDED_BY(mu) = false;
  // The waiter gave up: bytes granted later go straight back.
  bool abandoned ABSL_GUARDED_BY(mu) = false;
  // The waiter parks (a grant from now on is a wake-up).
  bool parked ABSL_GUARDED_BY(mu) = false;
  // WakeWaits ran: the waiter looks at its stop condition again.
  bool interrupted ABSL_GUARDED_BY(mu) = false;
};

HeldBytes::HeldBytes(Config config) { Configure(config); }

HeldBytes::~HeldBytes() = default;

HeldBytes& HeldBytes::Process() {
  static HeldBytes* const process = new HeldBytes(Config{.total = DefaultTotal()});
  return *process;
}

size_t HeldBytes::DefaultTotal() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  const size_t physical =
      pages > 0 && page_size > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page_size) : 0;
  return std::clamp<size_t>(physical / 8, 256 * kMiB, 512 * kMiB);
}

void HeldBytes::Configure(Config config) {
  // The shape of every bound: an eighth reserved for owners holding a quarter of it at most.
  share_ = std::make_unique<FairShare>(
      FairShare::Shaped(config.total, 0, FairShare::Newcomer::kQuarter), config.timers);
  block_ = std::clamp<size_t>(share_->capacity() / 512, kMinBlock, kMaxBlock);
  timers_ = config.timers;
  hold_timeout_ = config.hold_timeout;
}

size_t HeldBytes::held() const {
  return granted_.load(std::memory_order_relaxed) + debt_.load(std::memory_order_relaxed);
}

size_t HeldBytes::HeldBy(std::string_view owner) const {
  return HeldByHolder(HolderOfHeldOwner(owner));
}

size_t HeldBytes::HeldByHolder(HolderId holder) const {
  size_t debt = 0;
  {
    const std::lock_guard<std::mutex> lock(debts_mu_);
    const auto it = debts_.find(holder);
    if (it != debts_.end()) debt = it->second;
  }
  return share_->HeldBy(holder) + debt;
}

bool HeldBytes::WithinFairPart(HolderId holder) const {
  if (held() > total()) return false;
  return HeldByHolder(holder) <= share_->FairPart(holder);
}

void HeldBytes::Reclaimable(HolderId holder, HeldCharge* charge, bool reclaimable) {
  const std::lock_guard<std::mutex> lock(reclaim_mu_);
  if (reclaimable) {
    if (reclaimable_[holder].insert(charge).second) {
      reclaimable_count_.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  const auto it = reclaimable_.find(holder);
  if (it == reclaimable_.end()) return;
  if (it->second.erase(charge) != 0) reclaimable_count_.fetch_sub(1, std::memory_order_relaxed);
  if (it->second.empty()) reclaimable_.erase(it);
}

void HeldBytes::LookAtWaitersAfter(int64_t delay_ns) {
  if (timers_ == nullptr || reclaim_timer_armed_.exchange(true, std::memory_order_relaxed)) return;
  timers_->After(absl::Nanoseconds(delay_ns), [this] {
    reclaim_timer_armed_.store(false, std::memory_order_relaxed);
    ReclaimForWaiters();
  });
}

void HeldBytes::ReclaimForWaiters() {
  if (waits_.load(std::memory_order_relaxed) == 0) return;
  HolderId waiter = 0;
  size_t n = 0;
  if (share_->FirstInLine(&waiter, &n)) Reclaim(waiter, n);
}

void HeldBytes::Reclaim(HolderId waiter, size_t n) {
  // Room short of the reserve: the waiter waits its turn behind others, or past its fair part,
  // and taking answers back would not serve it sooner.
  if (held() + n <= owner_share()) return;
  std::vector<std::function<void()>> ends;
  {
    const std::lock_guard<std::mutex> lock(reclaim_mu_);
    if (reclaimable_.empty()) return;
    // Max-min: a waiter whose wait keeps it within its fair part goes before a holder that
    // would still hold as much as the waiter then, the one that holds the most first. A waiter
    // past its fair part waits for its own releases: taking from others would only move the
    // excess.
    const size_t mine = HeldByHolder(waiter);
    if (mine + n > share_->FairPart(waiter)) return;
    std::vector<std::pair<size_t, HolderId>> richer;
    for (const auto& [holder, charges] : reclaimable_) {
      if (holder == waiter) continue;
      const size_t held = HeldByHolder(holder);
      if (held >= mine + n) richer.emplace_back(held, holder);
    }
    std::sort(richer.begin(), richer.end(), std::greater<>());
    const int64_t now = NowNs();
    const int64_t stalled_since = now - kStalledForNs;
    std::vector<std::pair<int64_t, HeldCharge*>> stalled;
    int64_t next_stall = std::numeric_limits<int64_t>::max();
    for (const auto& [held, holder] : richer) {
      for (HeldCharge* charge : reclaimable_[holder]) {
        if (charge->reclaimed_.load(std::memory_order_relaxed)) continue;
        const int64_t progress = charge->progress_ns_.load(std::memory_order_relaxed);
        if (progress <= stalled_since) {
          stalled.emplace_back(progress, charge);
        } else {
          next_stall = std::min(next_stall, progress + kStalledForNs);
        }
      }
      if (!stalled.empty()) break;
    }
    // None stalled long enough yet: the wait is looked at again once the first would be, not
    // only at the next periodic check.
    if (stalled.empty() && next_stall != std::numeric_limits<int64_t>::max()) {
      LookAtWaitersAfter(next_stall - now + kMillisNs);
    }
    std::sort(stalled.begin(), stalled.end());
    size_t covered = 0;
    for (const auto& [progress, charge] : stalled) {
      if (ends.size() >= kReclaimBatch || (covered >= n && !ends.empty())) break;
      if (charge->reclaimed_.exchange(true, std::memory_order_relaxed)) continue;
      covered += charge->bytes();
      ends.push_back(charge->reclaim_);
    }
  }
  reclaimed_.fetch_add(ends.size(), std::memory_order_relaxed);
  for (const std::function<void()>& end : ends) end();
}

size_t HeldBytes::TakePeak() { return peak_.exchange(held(), std::memory_order_relaxed); }

void HeldBytes::NotePeak() {
  const size_t now = held();
  size_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

bool HeldBytes::TryTake(HolderId holder, size_t n) {
  if (!share_->TryAcquire(holder, n)) return false;
  granted_.fetch_add(n, std::memory_order_relaxed);
  NotePeak();
  return true;
}

bool HeldBytes::TakeWithin(HolderId holder, size_t n, Clock::time_point deadline,
                           const std::function<bool()>& stop, const std::shared_ptr<Grant>& grant) {
  if (TryTake(holder, n)) return true;
  if ((stop && stop()) || deadline <= Clock::now()) return false;
  // The share runs the continuation once it grants the bytes, on the releasing thread: it
  // wakes this waiter alone, which then resumes as its pool's turn comes.
  waits_.fetch_add(1, std::memory_order_relaxed);
  const bool queued = share_->Enqueue(
      holder, n,
      [this, grant, holder, n]() {
        waits_.fetch_sub(1, std::memory_order_relaxed);
        {
          const std::lock_guard<std::mutex> lock(grant->mu);
          if (!grant->abandoned) {
            grant->granted = true;
            if (grant->parked) {
              wakeups_.fetch_add(1, std::memory_order_relaxed);
              grant->woken.NotifyAll();
            }
            return;
          }
        }
        GiveBack(holder, n);
      },
      kUnboundedLine);
  if (!queued) {
    waits_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  // A wait that the next releases serve takes nothing back: the waiters are looked at only
  // once it waited a while (budgets without the process's timers look at once).
  if (timers_ == nullptr) {
    Reclaim(holder, n);
  } else if (held() + n > owner_share() &&
             reclaimable_count_.load(std::memory_order_relaxed) != 0) {
    LookAtWaitersAfter(kReclaimAfterNs);
  }
  std::unique_lock<std::mutex> lock(grant->mu);
  const auto woken = [&grant]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return grant->granted || grant->interrupted;
  };
  while (!grant->granted) {
    if (stop && stop()) break;
    grant->parked = true;
    // Only the deadline arms a timer, once for each time the wait parks.
    if (deadline == Clock::time_point::max()) {
      grant->woken.Wait(lock, woken);
    } else if (!grant->woken.WaitUntil(lock, timers_ != nullptr ? *timers_ : ProcessTimers(),
                                       deadline, woken)) {
      break;
    }
    grant->interrupted = false;
  }
  grant->parked = false;
  if (!grant->granted) {
    // Still in the share's line: the bytes it is granted later go back at once.
    grant->abandoned = true;
    return false;
  }
  lock.unlock();
  granted_.fetch_add(n, std::memory_order_relaxed);
  NotePeak();
  return true;
}

void HeldBytes::GiveBack(HolderId holder, size_t n) {
  if (n == 0) return;
  // A release runs the continuations it grants; an abandoned one gives its bytes back, which
  // grants more: those releases join this loop instead of nesting.
  struct Pending {
    HeldBytes* budget;
    HolderId holder;
    size_t n;
  };
  thread_local std::vector<Pending>* draining = nullptr;
  if (draining != nullptr) {
    draining->push_back({this, holder, n});
    return;
  }
  std::vector<Pending> pending{{this, holder, n}};
  draining = &pending;
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    next.budget->share_->Release(next.holder, next.n);
  }
  draining = nullptr;
}

void HeldBytes::AddDebt(HolderId holder, size_t n) {
  debt_.fetch_add(n, std::memory_order_relaxed);
  {
    const std::lock_guard<std::mutex> lock(debts_mu_);
    debts_[holder] += n;
  }
  NotePeak();
}

void HeldBytes::PayDebt(HolderId holder, size_t n) {
  debt_.fetch_sub(n, std::memory_order_relaxed);
  const std::lock_guard<std::mutex> lock(debts_mu_);
  const auto it = debts_.find(holder);
  if (it == debts_.end()) return;
  it->second -= std::min(n, it->second);
  if (it->second == 0) debts_.erase(it);
}

HeldCharge::HeldCharge(HeldBytes& budget, std::string owner)
    : budget_(&budget), holder_(HolderOfHeldOwner(owner)), owner_(std::move(owner)) {}

HeldCharge::~HeldCharge() {
  if (budget_ == nullptr) return;
  const std::lock_guard<std::mutex> lock(mu_);
  SetBytesLocked(0);
}

size_t HeldCharge::BlocksFor(size_t bytes) const {
  const size_t block = budget_->block();
  return (bytes + block - 1) / block * block;
}

bool HeldCharge::TakeForLocked(size_t n) {
  if (n <= granted_) return true;
  const size_t blocks = BlocksFor(n);
  if (budget_->TryTake(holder_, blocks - granted_)) {
    granted_ = blocks;
    return true;
  }
  // A block more than the share grants: the exact bytes may still fit.
  if (blocks != n && budget_->TryTake(holder_, n - granted_)) {
    granted_ = n;
    return true;
  }
  return false;
}

void HeldCharge::SetBytesLocked(size_t n) {
  bytes_.store(n, std::memory_order_release);
  const size_t debt = n > granted_ ? n - granted_ : 0;
  if (debt > debt_) {
    budget_->AddDebt(holder_, debt - debt_);
  } else if (debt < debt_) {
    budget_->PayDebt(holder_, debt_ - debt);
  }
  debt_ = debt;
  const size_t keep = BlocksFor(n);
  if (granted_ > keep) {
    const size_t freed = granted_ - keep;
    granted_ = keep;
    budget_->granted_.fetch_sub(freed, std::memory_order_relaxed);
    budget_->GiveBack(holder_, freed);
  }
  if (n == 0 && moving_to_ != 0) holder_ = std::exchange(moving_to_, 0);
  SyncReclaimLocked();
}

void HeldCharge::SetReclaim(std::function<void()> end, size_t floor) {
  reclaim_ = std::move(end);
  reclaim_floor_ = floor;
}

void HeldCharge::SetReclaimOwner(std::string_view owner) {
  const HolderId key = HolderOfHeldOwner(owner);
  const std::lock_guard<std::mutex> lock(mu_);
  if (key == reclaim_key_) return;
  reclaim_key_ = key;
  SyncReclaimLocked();
}

void HeldCharge::SyncReclaimLocked() {
  if (!reclaim_) return;
  const HolderId want = bytes() > reclaim_floor_ ? (reclaim_key_ != 0 ? reclaim_key_ : holder_) : 0;
  if (want == reclaim_holder_) return;
  if (reclaim_holder_ != 0) budget_->Reclaimable(reclaim_holder_, this, false);
  if (want != 0) {
    // Holding from now on: stalled only once nothing left for a while from here.
    if (reclaim_holder_ == 0) progress_ns_.store(NowNs(), std::memory_order_relaxed);
    budget_->Reclaimable(want, this, true);
  }
  reclaim_holder_ = want;
}

bool HeldCharge::TryResize(size_t n) {
  if (budget_ == nullptr) return true;
  const std::lock_guard<std::mutex> lock(mu_);
  if (n > bytes() && !TakeForLocked(n)) return false;
  if (n != bytes()) SetBytesLocked(n);
  return true;
}

bool HeldCharge::WaitFor(const std::function<size_t(size_t)>& target, Clock::time_point deadline,
                         const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    const size_t want = target(bytes());
    if (want <= granted_ || TakeForLocked(want)) {
      SetBytesLocked(want);
      return true;
    }
    // More than an owner may ever hold would wait for ever.
    if (want > budget_->owner_share()) return false;
    const HolderId holder = holder_;
    const size_t need = want - granted_;
    auto grant = std::make_shared<HeldBytes::Grant>();
    waiting_ = grant;
    lock.unlock();
    const bool got = budget_->TakeWithin(holder, need, deadline, stop, grant);
    lock.lock();
    waiting_.reset();
    if (!got) return false;
    if (holder != holder_) {
      // The owner changed while it waited: the bytes were granted to the old one.
      budget_->granted_.fetch_sub(need, std::memory_order_relaxed);
      budget_->GiveBack(holder, need);
      continue;
    }
    granted_ += need;
    // Another thread may have counted more meanwhile: look again with what is held now.
  }
}

bool HeldCharge::ResizeWithin(size_t n, Clock::time_point deadline,
                              const std::function<bool()>& stop) {
  if (budget_ == nullptr) return true;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    if (n <= bytes()) {
      SetBytesLocked(n);
      return true;
    }
  }
  return WaitFor([n](size_t) { return n; }, deadline, stop);
}

bool HeldCharge::GrowWithin(size_t n, Clock::time_point deadline,
                            const std::function<bool()>& stop) {
  if (budget_ == nullptr || n == 0) return true;
  // What it grows to is looked at once granted: bytes released meanwhile are not held again.
  return WaitFor([n](size_t now) { return now + n; }, deadline, stop);
}

void HeldCharge::Add(size_t n) {
  if (budget_ == nullptr || n == 0) return;
  const std::lock_guard<std::mutex> lock(mu_);
  const size_t want = bytes() + n;
  TakeForLocked(want);
  SetBytesLocked(want);
}

bool HeldCharge::Fits() {
  if (budget_ == nullptr) return true;
  const std::lock_guard<std::mutex> lock(mu_);
  if (debt_ == 0) return true;
  if (TakeForLocked(bytes())) {
    SetBytesLocked(bytes());
    return true;
  }
  // Not granted now (the owner's own charges may wait in line before it), but within what
  // the owner may hold: the debt is no reason to hold the owner back.
  return budget_->WithinFairPart(holder_);
}

void HeldCharge::Release(size_t n) {
  if (budget_ == nullptr) return;
  const std::lock_guard<std::mutex> lock(mu_);
  const size_t now = bytes();
  n = std::min(n, now);
  if (n == 0) return;
  if (reclaim_) progress_ns_.store(NowNs(), std::memory_order_relaxed);
  SetBytesLocked(now - n);
}

bool HeldCharge::WaitWithinShares(Clock::time_point deadline, const std::function<bool()>& stop) {
  if (budget_ == nullptr) return true;
  if (Fits()) return true;
  // The debt waits its turn in the share's line as a charge does.
  return WaitFor([](size_t now) { return now; }, deadline, stop);
}

void HeldCharge::SetOwner(std::string owner) {
  const std::lock_guard<std::mutex> lock(mu_);
  if (owner == owner_) return;
  const absl::Cleanup sync = [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { SyncReclaimLocked(); };
  const HolderId holder = HolderOfHeldOwner(owner);
  owner_ = std::move(owner);
  moving_to_ = 0;
  if (budget_ == nullptr || holder == holder_) {
    holder_ = holder;
    return;
  }
  const size_t bytes = this->bytes();
  if (bytes == 0 || debt_ != 0) {
    // Nothing granted to move (a debt is the new owner's as it is).
    SetBytesLocked(0);
    holder_ = holder;
    TakeForLocked(bytes);
    SetBytesLocked(bytes);
    return;
  }
  // The new owner's share takes the bytes when it grants them now; else they stay granted to
  // the old owner until the charge holds nothing: moving them as a debt would let the old
  // owner's share grant the same bytes again, past the budget.
  const HolderId old = holder_;
  const size_t granted = granted_;
  holder_ = holder;
  granted_ = 0;
  if (!TakeForLocked(bytes)) {
    holder_ = old;
    granted_ = granted;
    moving_to_ = holder;
    return;
  }
  budget_->granted_.fetch_sub(granted, std::memory_order_relaxed);
  budget_->GiveBack(old, granted);
  SetBytesLocked(bytes);
}

void HeldCharge::WakeWaits() {
  std::shared_ptr<HeldBytes::Grant> grant;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    grant = waiting_;
  }
  if (grant == nullptr) return;
  const std::lock_guard<std::mutex> lock(grant->mu);
  grant->interrupted = true;
  grant->woken.NotifyAll();
}

std::string HeldOwnerOfAddress(std::string_view remote_address) {
  // One holder's share whatever port or host of its /64 it comes from, as every share counts it.
  return std::string("address ").append(PeerShareKey(remote_address));
}

std::string HeldOwnerOfAccount(std::string_view account_id) {
  return std::string("account ").append(account_id);
}

HolderId HolderOfHeldOwner(std::string_view owner) {
  constexpr std::string_view kAccount = "account ";
  if (owner.starts_with(kAccount)) return HolderOfAccount(owner.substr(kAccount.size()));
  const HolderId id = absl::HashOf(std::string_view("held"), owner);
  return id == kServerHolder ? 1 : id;
}

}  // namespace vornal::budget
