#ifndef VORNAL_INTERNAL_BUDGET_HELD_BYTES_H_
#define VORNAL_INTERNAL_BUDGET_HELD_BYTES_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "internal/sched/condition.h"

namespace vornal::sched {
class TimerService;
}  // namespace vornal::sched

namespace vornal::budget {

// The bytes the process holds on behalf of its callers (messages and bodies received and not
// yet handled, inflated messages, agent replies waiting for their write, answers queued for a
// peer), against one budget for the process with a share for each owner (the caller: a
// verified account, before that the remote address) and for each connection.
//
// A charge that would pass a share waits (HeldCharge::ResizeWithin) or is refused
// (HeldCharge::TryResize); what cannot wait (an answer already made) is counted all the same
// (HeldCharge::Add), and its holder waits afterwards until it is back within its shares. A
// caller past its shares so waits for its own bytes and nobody else's: an account that holds
// nothing is never refused its first charge (however large), and an owner holding less than
// a small floor is not refused for the process's total, so the total is passed by at most
// that floor for each owner at work.
//
// Thread-safety: every member may be called from any thread or fiber.
class HeldBytes {
 public:
  using Clock = std::chrono::steady_clock;

  struct Config {
    size_t total = 256 * 1024 * 1024;
    // Wakes parked fibers at their deadlines; null when no wait may park (tests).
    sched::TimerService* timers = nullptr;
    // How long a holder may stay past its shares before it is ended.
    absl::Duration hold_timeout = absl::Seconds(60);
  };

  explicit HeldBytes(Config config);
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  // The process's budget, as the start-up configured it.
  static HeldBytes& Process();
  // An eighth of physical memory, between 256 MiB and 4 GiB.
  static size_t DefaultTotal();

  // Only at start-up, before any charge.
  void Configure(Config config);

  size_t total() const;
  // One owner's share: a quarter of the total.
  size_t owner_share() const;
  // One connection's share: an eighth of the total.
  size_t connection_share() const;
  absl::Duration hold_timeout() const;
  sched::TimerService* timers() const;

  // Bytes held now, in all and by one owner.
  size_t held() const;
  size_t HeldBy(std::string_view owner) const;
  // The most held since the last call; starts over from what is held now.
  size_t TakePeak();

 private:
  friend class HeldCharge;

  struct Account {
    size_t owner = 0;
    size_t connection = 0;
  };
  // Whether `more` bytes fit for the accounts of `owner` and `connection`.
  bool FitsLocked(const std::string& owner, const std::string& connection, size_t more) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool WithinSharesLocked(const std::string& owner, const std::string& connection) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether what `owner` and `connection` hold now is as much as FitsLocked lets them grow to.
  bool HeldFitsLocked(const std::string& owner, const std::string& connection) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void AddLocked(const std::string& owner, const std::string& connection, size_t n)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void SubLocked(const std::string& owner, const std::string& connection, size_t n)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Waits until `ready` holds, `deadline` passed or `stop` says so; returns ready().
  bool WaitLocked(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                  const std::function<bool()>& stop, const std::function<bool()>& ready);

  mutable std::mutex mu_;
  sched::Condition released_;
  Config config_ ABSL_GUARDED_BY(mu_);
  size_t held_ ABSL_GUARDED_BY(mu_) = 0;
  size_t peak_ ABSL_GUARDED_BY(mu_) = 0;
  size_t waiters_ ABSL_GUARDED_BY(mu_) = 0;
  absl::flat_hash_map<std::string, size_t> owners_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, size_t> connections_ ABSL_GUARDED_BY(mu_);
};

// Bytes one holder (a call, a request, a tunnel's replies) holds against a HeldBytes budget,
// for one owner and one connection; released when it ends. Thread-safe as the budget is.
class HeldCharge {
 public:
  using Clock = HeldBytes::Clock;

  // Holds nothing and charges nothing.
  HeldCharge() = default;
  HeldCharge(HeldBytes& budget, std::string owner, std::string connection);
  ~HeldCharge();
  HeldCharge(const HeldCharge&) = delete;
  HeldCharge& operator=(const HeldCharge&) = delete;

  bool active() const { return budget_ != nullptr; }
  size_t bytes() const;

  // Holds `n` bytes in all if that fits the shares (shrinking always does); false, with
  // nothing changed, otherwise.
  bool TryResize(size_t n);
  // Waits until holding `n` bytes fits; false, with nothing changed, once `deadline` passed
  // or `stop` (checked now and then) says so.
  bool ResizeWithin(size_t n, Clock::time_point deadline, const std::function<bool()>& stop);
  // Waits until `n` more bytes fit, then holds them; false, with nothing changed, once
  // `deadline` passed or `stop` says so.
  bool GrowWithin(size_t n, Clock::time_point deadline, const std::function<bool()>& stop);
  // Counts `n` more bytes, whether or not they fit.
  void Add(size_t n);
  // Whether what this holder's owner and connection hold now could have been charged: within
  // their shares and, past the floor, the total (as TryResize and ResizeWithin see it).
  bool Fits() const;
  void Release(size_t n);
  // Waits until this holder holds nothing or its owner and connection are within their
  // shares; false once `deadline` passed or `stop` says so.
  bool WaitWithinShares(Clock::time_point deadline, const std::function<bool()>& stop);
  // Moves what is held to another owner's account (the caller's credential was verified).
  void SetOwner(std::string owner);

 private:
  HeldBytes* budget_ = nullptr;
  std::string owner_;
  std::string connection_;
  // Guarded by the budget's mutex.
  size_t bytes_ = 0;
};

// The owner key of a caller known only by its remote address ("ip:port", "[v6]:port").
std::string HeldOwnerOfAddress(std::string_view remote_address);
// The owner key of a verified account.
std::string HeldOwnerOfAccount(std::string_view account_id);

}  // namespace vornal::budget

#endif  // VORNAL_INTERNAL_BUDGET_HELD_BYTES_H_
