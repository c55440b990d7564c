#ifndef VORNAL_INTERNAL_BUDGET_FAIR_SHARE_H_
#define VORNAL_INTERNAL_BUDGET_FAIR_SHARE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/functional/any_invocable.h"
#include "internal/budget/holder.h"

namespace vornal::sched {
class Cancellation;
class TimerService;
}  // namespace vornal::sched

namespace vornal::budget {

// One bounded resource of the process shared between its holders by the rule of budgets.h:
// work-conserving up to the capacity less the reserve, max-min fair while others wait, the
// reserve kept for holders that hold little, waiters served fewest-held first and woken one
// at a time. Units are whatever the resource counts (places, clients, threads, bytes).
//
// Among waiters whose holders hold as much, the holder that came to hold that much first goes
// first: a holder granted units, or giving some back, lines up behind those that already
// waited holding what it now holds, as a fair queue serves its flows in rounds. Its own
// waiters keep their order of arrival. So a holder that frees a unit and waits for the next
// one (a caller that loads the resource in a loop) does not pass a newcomer that waited
// holding as little, however early its own waiters came.
//
// A caller either takes units now (TryAcquire), waits for them (Acquire: a fiber parks, a
// plain thread blocks; only its deadline arms a timer), or leaves a continuation that runs
// once they are granted (Enqueue: for pools that queue tasks instead of waiting callers).
// Units granted are the holder's until it releases them.
//
// Thread safety: every member may be called from any thread or fiber. A continuation runs on
// the thread whose release granted it, after the share's lock was let go.
class FairShare {
 public:
  using Clock = std::chrono::steady_clock;

  struct Config {
    // Units in all, at least 1.
    size_t capacity = 1;
    // Units granted only to holders that hold at most `newcomer_bound` once granted; at most
    // capacity - 1.
    size_t reserve = 0;
    size_t newcomer_bound = 1;
  };
  // How much of the reserve one newcomer may hold.
  enum class Newcomer {
    // One unit: the reserve seats as many newcomers as it has units, so that colluders arriving
    // first leave one for a caller that comes after them. For units a caller's request takes one
    // at a time (threads, store clients, sandboxes, query slots).
    kOneUnit,
    // A quarter of the reserve (at least 1): for units one caller takes several of at once (a
    // client's streams and connections, the blocks of bytes of its answers, a job's entries).
    kQuarter,
  };
  // A reserve of an eighth of `capacity` and the newcomer bound `newcomer`: the shape every
  // bound of the table takes unless it says otherwise. A resource whose holds last (store
  // clients, sandboxes) keeps `min_reserve` however small it is, once it has two units or more.
  static Config Shaped(size_t capacity, size_t min_reserve = 0,
                       Newcomer newcomer = Newcomer::kOneUnit);

  // `timers` wakes a parked fiber at its deadline (null: process's own timer thread).
  explicit FairShare(Config config, sched::TimerService* timers = nullptr);
  FairShare(const FairShare&) = delete;
  FairShare& operator=(const FairShare&) = delete;
  ~FairShare();

  // Takes `n` units for `holder` when the rule grants them now, without waiting. A holder
  // never jumps waiters the rule would serve first.
  bool TryAcquire(HolderId holder, size_t n = 1);
  // Waits its turn for `n` units until `deadline`; false, holding nothing, past it. A deadline
  // of Clock::time_point::max() arms no timer.
  bool Acquire(HolderId holder, size_t n, Clock::time_point deadline);
  // As Acquire; false, holding nothing, also once `cancelled` is (its caller left) before the
  // units came: the waiter leaves the line at once.
  bool Acquire(HolderId holder, size_t n, Clock::time_point deadline,
               sched::Cancellation& cancelled);
  // As TryAcquire; when the units cannot be had now, `granted` runs once they are (and the
  // units are then the holder's). False, with `granted` dropped, when more than `max_waiting`
  // units of waiters wait already, or `holder` waits for more than its fair part of them.
  bool Enqueue(HolderId holder, size_t n, absl::AnyInvocable<void() &&> granted,
               size_t max_waiting);
  // Gives `n` of `holder`'s units back and grants what waits and now fits.
  void Release(HolderId holder, size_t n = 1);

  // What `holder` may hold in all now: its fair part while others hold or wait, the
  // capacity less the reserve while it is alone.
  size_t FairPart(HolderId holder) const;
  size_t capacity() const { return config_.capacity; }
  const Config& config() const { return config_; }
  size_t held() const;
  size_t HeldBy(HolderId holder) const;
  size_t waiting() const;
  // The holder served next and the units its first waiter waits for; false when nobody waits.
  bool FirstInLine(HolderId* holder, size_t* n) const;
  // How many waiters were woken (granted) since the start: one per grant, never more.
  uint64_t WakeupsForTest() const;

 private:
  struct Waiter;
  struct Holder {
    size_t held = 0;
    size_t waiting_units = 0;
    std::deque<Waiter*> waiters;
    // Its place in line among the holders that hold as much: when it began to wait, renewed
    // whenever what it holds changes.
    uint64_t line_seq = 0;
  };
  using QueueKey = std::tuple<size_t, uint64_t, HolderId>;

  bool AcquireOrCancel(HolderId id, size_t n, Clock::time_point deadline,
                       sched::Cancellation* cancelled);
  bool FitsLocked(HolderId id, const Holder* holder, size_t n, bool queued) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  size_t ActiveLocked(const Holder* holder) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void GrantLocked(HolderId id, Holder& holder, size_t n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void AddWaiterLocked(HolderId id, Holder& holder, Waiter* waiter)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void RemoveWaiterLocked(HolderId id, Holder& holder, Waiter* waiter)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void RekeyLocked(HolderId id, Holder& holder, size_t old_held) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ForgetIfIdleLocked(HolderId id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Grants the waiters that fit, fewest-held first; their continuations go to `ready`.
  void ServeLocked(std::deque<absl::AnyInvocable<void() &&>>& ready)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Config config_;
  sched::TimerService* const timers_;
  mutable std::mutex mu_;
  size_t held_ ABSL_GUARDED_BY(mu_) = 0;
  size_t waiting_units_ ABSL_GUARDED_BY(mu_) = 0;
  size_t waiting_holders_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t next_seq_ ABSL_GUARDED_BY(mu_) = 1;
  uint64_t wakeups_ ABSL_GUARDED_BY(mu_) = 0;
  // Holders that hold or wait; the others are forgotten.
  absl::flat_hash_map<HolderId, Holder> holders_ ABSL_GUARDED_BY(mu_);
  // Holders with waiters, by (held, place in line, id): the next to serve first.
  std::set<QueueKey> queue_ ABSL_GUARDED_BY(mu_);
};

// Wakes the waits of the shares and budgets that were given no timers of their own: made on the
// first wait, kept to the end of the process.
sched::TimerService& ProcessTimers();

// The units of a share granted beyond its reserve.
size_t GeneralUnits(const FairShare::Config& config);
// What each of `active` holders may hold of them while others contend: all of them when alone.
size_t FairPartOf(const FairShare::Config& config, size_t active);

// The rule itself, for a resource that counts its own units (the handler admission, the
// address places, the connections): whether a holder that holds `mine` of `total` held units
// may take `n` more, with `active` holders holding or waiting (counting this one) and
// `others_waiting` holders other than this one waiting.
bool FairGrants(const FairShare::Config& config, size_t total, size_t mine, size_t n, size_t active,
                size_t others_waiting);
// The same rule for waiting places: whether a holder that waits for `mine` of the `total`
// waiting units of `waiting_holders` holders (counting this one) may wait for `n` more of
// `max_waiting`. A holder alone fills all but an eighth; others waiting take it to its fair
// part; the last eighth is for holders that wait for little (a thirty-second each).
bool FairWaits(size_t max_waiting, size_t total, size_t mine, size_t n, size_t waiting_holders);

// Contention on a resource whose callers are refused instead of waiting (handler places,
// connections): a holder refused within the last second stands for the demand that waiters show
// on the others. Without it such a resource is work-conserving (a holder may take what the
// others leave, up to the capacity less the reserve); with it a holder grows only to its fair
// part. One holder's refusals are no contention for itself.
//
// Thread safety: lock-free; two refusals at once may leave either holder marked.
class RefusalMark {
 public:
  void Refused(uint64_t holder);
  // Whether a holder other than `holder` was refused within the last second.
  bool OthersRefused(uint64_t holder) const;

 private:
  std::atomic<int64_t> at_ns_{0};
  std::atomic<uint64_t> holder_{0};
};

// Units of a FairShare held for one holder until the lease ends. Movable.
class FairLease {
 public:
  FairLease() = default;
  FairLease(FairShare& share, HolderId holder, size_t n) : share_(&share), holder_(holder), n_(n) {}
  FairLease(FairLease&& other) noexcept { *this = std::move(other); }
  FairLease& operator=(FairLease&& other) noexcept;
  ~FairLease() { Reset(); }

  explicit operator bool() const { return share_ != nullptr; }
  void Reset();

 private:
  FairShare* share_ = nullptr;
  HolderId holder_ = 0;
  size_t n_ = 0;
};

}  // namespace vornal::budget

#endif  // VORNAL_INTERNAL_BUDGET_FAIR_SHARE_H_
