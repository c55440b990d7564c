#ifndef VORNAL_INTERNAL_BUDGET_HELD_BYTES_H_
#define VORNAL_INTERNAL_BUDGET_HELD_BYTES_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/time/time.h"
#include "internal/budget/fair_share.h"
#include "internal/budget/holder.h"

namespace vornal::sched {
class TimerService;
}  // namespace vornal::sched

namespace vornal::budget {

class HeldCharge;

// The bytes the process holds on behalf of its callers (messages and bodies received and not
// yet handled, inflated messages, agent replies waiting for their write, answers queued for a
// peer), as one FairShare whose units are bytes and whose holders are the owners (the
// caller: a verified account, before that the remote address). An owner alone may hold the
// total less the reserve; while others wait, its fair part; the reserve (an eighth) goes
// only to owners that hold little, so the total granted never passes the budget and a
// newcomer is served at once whoever holds the rest.
//
// A charge that would pass its owner's share waits its turn (HeldCharge::ResizeWithin,
// GrowWithin: fewest-held owners first, each woken only by the release that grants it) or
// is refused (HeldCharge::TryResize). What cannot wait (an answer already made) is counted
// all the same (HeldCharge::Add) as a debt outside the share, and its holder waits
// afterwards, in the same line, until the share grants the debt (WaitWithinShares).
//
// Charges take bytes from the share in blocks and account for them locally: a charge that
// stays within its blocks touches no shared state, and blocks go back as they fall free.
//
// Thread-safety: every member may be called from any thread or fiber.
class HeldBytes {
 public:
  using Clock = std::chrono::steady_clock;

  struct Config {
    size_t total = 256 * 1024 * 1024;
    // Wakes parked fibers at their deadlines; null: a timer thread of the process's own.
    sched::TimerService* timers = nullptr;
    // How long a holder may stay past its shares before it is ended.
    absl::Duration hold_timeout = absl::Seconds(60);
  };

  explicit HeldBytes(Config config);
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes();

  // The process's budget, as the start-up configured it.
  static HeldBytes& Process();
  // An eighth of physical memory, between 256 and 512 MiB.
  static size_t DefaultTotal();

  // Only at start-up, before any charge.
  void Configure(Config config);

  size_t total() const { return share_->capacity(); }
  // What one owner alone may hold: the total less the reserve.
  size_t owner_share() const { return total() - reserve(); }
  // Granted only to owners holding at most newcomer_bound() once granted.
  size_t reserve() const { return share_->config().reserve; }
  size_t newcomer_bound() const { return share_->config().newcomer_bound; }
  // The unit in which charges take bytes from the share.
  size_t block() const { return block_; }
  absl::Duration hold_timeout() const { return hold_timeout_; }
  sched::TimerService* timers() const { return timers_; }

  // Bytes counted now (granted blocks and debts), in all and by one owner.
  size_t held() const;
  size_t HeldBy(std::string_view owner) const;
  // The most held since the last call; starts over from what is held now.
  size_t TakePeak();
  // How many parked waits a grant woke since the start: one per wait it satisfied.
  uint64_t WakeupsForTest() const { return wakeups_.load(std::memory_order_relaxed); }
  size_t waiting() const { return share_->waiting(); }
  // Takes back answers stalled on their peers for the first caller in line (see Reclaim): the
  // periodic check's, so that a wait that the releases since its start did not serve is
  // looked at again.
  void ReclaimForWaiters();
  // Answers ended so far to give their bytes to waiters.
  uint64_t ReclaimedForTest() const { return reclaimed_.load(std::memory_order_relaxed); }
  // Whether `n` more bytes would be granted now to any owner that asks: nobody waits for bytes
  // and what is granted leaves room for them short of the reserve. A gate that only waits when
  // its bytes are not granted at once need not take them then. False says nothing.
  bool GrantsAtOnce(size_t n) const {
    return waits_.load(std::memory_order_relaxed) == 0 &&
           granted_.load(std::memory_order_relaxed) + n <= owner_share();
  }

 private:
  friend class HeldCharge;
  struct Grant;

  // Takes `n` bytes for `holder` now when the share grants them.
  bool TryTake(HolderId holder, size_t n);
  // Waits its turn for `n` bytes until `deadline`, or until `stop` says so when `grant`'s
  // wait is interrupted; false, holding nothing, then.
  bool TakeWithin(HolderId holder, size_t n, Clock::time_point deadline,
                  const std::function<bool()>& stop, const std::shared_ptr<Grant>& grant);
  // Gives bytes back; grants that end up abandoned give theirs back in the same loop.
  void GiveBack(HolderId holder, size_t n);
  // A long hold: the answers a peer takes none of (charges that SetReclaim made reclaimable,
  // holding bytes, none of which left for half a second) keep the budget full for as long as their
  // write time-out. When `waiter` waits for `n` bytes that keep it within its fair part (the
  // process looks at its waiters 200 ms after one waits with the budget full),
  // the holder that holds the most of those with such answers, if it holds at least what the
  // waiter would, has its answers that stalled the longest ended until their bytes cover `n`
  // (a batch at most); ending one ends its request, whose bytes all come back.
  void Reclaim(HolderId waiter, size_t n);
  void Reclaimable(HolderId holder, HeldCharge* charge, bool reclaimable);
  // Runs ReclaimForWaiters after `delay_ns` on the process's timers, unless a run is due
  // already (one timer at a time, not one a wait).
  void LookAtWaitersAfter(int64_t delay_ns);
  void AddDebt(HolderId holder, size_t n);
  void PayDebt(HolderId holder, size_t n);
  void NotePeak();
  // What `holder` holds, debts included.
  size_t HeldByHolder(HolderId holder) const;
  // Whether what `holder` holds, debts included, is within its fair part and the total
  // within the budget.
  bool WithinFairPart(HolderId holder) const;

  std::unique_ptr<FairShare> share_;
  size_t block_ = 0;
  sched::TimerService* timers_ = nullptr;
  absl::Duration hold_timeout_;
  std::atomic<size_t> granted_{0};
  std::atomic<size_t> debt_{0};
  std::atomic<size_t> peak_{0};
  std::atomic<uint64_t> wakeups_{0};
  // Waits in the share's line, from their arrival to their grant (abandoned ones included).
  std::atomic<size_t> waits_{0};
  // Debts by owner: changed only when bytes are counted past a share and when it is repaid.
  mutable std::mutex debts_mu_;
  absl::flat_hash_map<HolderId, size_t> debts_ ABSL_GUARDED_BY(debts_mu_);
  // The charges that may be reclaimed and hold bytes, by holder. A charge leaves its set under
  // this lock before it is destroyed, so one found here is alive while the lock is held.
  mutable std::mutex reclaim_mu_;
  absl::flat_hash_map<HolderId, absl::flat_hash_set<HeldCharge*>> reclaimable_
      ABSL_GUARDED_BY(reclaim_mu_);
  std::atomic<size_t> reclaimable_count_{0};
  std::atomic<uint64_t> reclaimed_{0};
  // A look at the waiters is due once the first answer that is not stalled yet would be (one
  // timer at a time; only with the process's timers, which outlive the budget).
  std::atomic<bool> reclaim_timer_armed_{false};
};

// Bytes one holder (a call, a request, a tunnel's replies) holds against a HeldBytes budget
// for one owner; released when it ends. Thread-safe as the budget is: a charge's own state
// has a lock of its own, and the budget's share is touched only when blocks are taken or
// given back.
class HeldCharge {
 public:
  using Clock = HeldBytes::Clock;

  // Holds nothing and charges nothing.
  HeldCharge() = default;
  HeldCharge(HeldBytes& budget, std::string owner);
  ~HeldCharge();
  HeldCharge(const HeldCharge&) = delete;
  HeldCharge& operator=(const HeldCharge&) = delete;

  bool active() const { return budget_ != nullptr; }
  size_t bytes() const { return bytes_.load(std::memory_order_acquire); }

  // Holds `n` bytes in all if the share grants them now (shrinking always does); false, with
  // nothing changed, otherwise.
  bool TryResize(size_t n);
  // Waits its turn until holding `n` bytes is granted; false, with nothing changed, once
  // `deadline` passed or `stop` says so (checked at the start and whenever WakeWaits runs).
  bool ResizeWithin(size_t n, Clock::time_point deadline, const std::function<bool()>& stop);
  // Waits its turn until `n` more bytes are granted, then holds them; false, with nothing
  // changed, once `deadline` passed or `stop` says so.
  bool GrowWithin(size_t n, Clock::time_point deadline, const std::function<bool()>& stop);
  // Counts `n` more bytes, whether or not the share grants them: what it does not is a debt.
  void Add(size_t n);
  // Whether this charge owes nothing (its debt, if any, is granted now when the share lets
  // it, as TryResize would), or its owner, debts included, is within its fair part and the
  // total within the budget.
  bool Fits();
  void Release(size_t n);
  // Returns once Fits(), else waits its turn until this charge owes nothing (its debt granted,
  // or released); false once `deadline` passed or `stop` says so.
  bool WaitWithinShares(Clock::time_point deadline, const std::function<bool()>& stop);
  // Moves what is held to another owner's share (the caller's credential was verified): at
  // once when that share grants it now, else once the charge held nothing.
  void SetOwner(std::string owner);
  // Makes a wait of this charge look at its `stop` again: whoever sets what `stop` reads
  // calls it (a wait is woken by nothing else but its grant and its deadline).
  void WakeWaits();
  // Makes the charge an answer for a peer that the budget may take back (HeldBytes::Reclaim)
  // while it holds bytes and none left for a while: `end` ends the answer's request, which
  // releases what it holds. A Release is the answer's progress. Set once, before the charge
  // holds anything; `end` must not block and must be safe to call after the charge ended.
  // Only bytes past `floor` are the answer's (a handler's gate holds the first byte while it
  // works, which no peer is slow to take).
  void SetReclaim(std::function<void()> end, size_t floor = 0);
  // The caller the answer is for, once known (its account, which holds the request's other
  // bytes): the budget looks for the answer among that caller's, whoever holds its bytes.
  void SetReclaimOwner(std::string_view owner);

 private:
  friend class HeldBytes;

  // Bytes of blocks that hold `bytes`.
  size_t BlocksFor(size_t bytes) const;
  // Takes what holding `n` needs past the blocks now, without waiting. REQUIRES: mu_.
  bool TakeForLocked(size_t n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Sets the bytes to `n` within what is granted and gives back the blocks that fell free
  // and the debt that was repaid.
  void SetBytesLocked(size_t n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Waits until `target(bytes held now)` is granted, then holds that many (looked at again
  // once granted: other threads may have changed what is held meanwhile).
  bool WaitFor(const std::function<size_t(size_t)>& target, Clock::time_point deadline,
               const std::function<bool()>& stop);

  HeldBytes* budget_ = nullptr;
  mutable std::mutex mu_;
  HolderId holder_ ABSL_GUARDED_BY(mu_) = 0;
  // The owner the charge moves to once it holds nothing (SetOwner could not move it yet).
  HolderId moving_to_ ABSL_GUARDED_BY(mu_) = 0;
  std::string owner_ ABSL_GUARDED_BY(mu_);
  // Bytes taken from the share; bytes_ past it are a debt.
  size_t granted_ ABSL_GUARDED_BY(mu_) = 0;
  size_t debt_ ABSL_GUARDED_BY(mu_) = 0;
  std::atomic<size_t> bytes_{0};
  // Puts the charge in its holder's set of reclaimable ones, or takes it out, as what it holds
  // and who holds it now say.
  void SyncReclaimLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // The wait in progress, for WakeWaits.
  std::shared_ptr<HeldBytes::Grant> waiting_ ABSL_GUARDED_BY(mu_);
  // Reclaim: what ends the answer (read by the budget under its reclaim lock), the holder whose
  // set has it (0: none), when its bytes last left (or it began to hold), and whether it was
  // ended already.
  std::function<void()> reclaim_;
  size_t reclaim_floor_ = 0;
  HolderId reclaim_holder_ ABSL_GUARDED_BY(mu_) = 0;
  // Set by SetReclaimOwner: the holder to be listed under instead of holder_.
  HolderId reclaim_key_ ABSL_GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> progress_ns_{0};
  std::atomic<bool> reclaimed_{false};
};

// The owner key of a caller known only by its remote address ("ip:port", "[v6]:port").
std::string HeldOwnerOfAddress(std::string_view remote_address);
// The owner key of a verified account.
std::string HeldOwnerOfAccount(std::string_view account_id);
// The share's holder of an owner key.
HolderId HolderOfHeldOwner(std::string_view owner);

}  // namespace vornal::budget

#endif  // VORNAL_INTERNAL_BUDGET_HELD_BYTES_H_
