#ifndef VORNAL_INTERNAL_BUDGET_HANDLER_ADMISSION_H_
#define VORNAL_INTERNAL_BUDGET_HANDLER_ADMISSION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "internal/budget/fair_share.h"

namespace vornal::sched {
class WorkerPool;
}  // namespace vornal::sched

namespace vornal::budget {

// The short request handlers of the process (every request and unary call that is not a
// long-lived stream): at most `max_running` of them run at once, each on a fiber whose slices
// are tasks on the worker pool; the next ones wait their turn in a queue, holding no thread,
// until `max_queued` wait; past that a request is refused. A handler counts as running from
// its start to its end, but while it waits on a Condition (an agent's reply, the parts of its
// load) it is parked and its thread serves others; a store call still holds its thread. The
// running places and the waiting places are shared between callers (the holders of
// budgets.h) by the fair share's rule (FairGrants, FairWaits): a caller alone runs on all but
// the reserve; while others wait it runs up to its fair part; a caller that holds little is
// served from the reserve at once.
//
// A thread that finishes a handler takes the next waiting one itself, without a hand-over: of
// the caller that runs fewest (the one that waits longest among equals), each caller's in order
// of arrival; a handler that ended after it parked hands the next one to the pool. Every caller
// with waiting handlers is in that line, so a freed place goes to whoever the rule lets run.
//
// Thread safety: every method may be called from any thread. The worker pool must outlive
// it, and so must this object every task it was given.
class HandlerAdmission {
 public:
  using Task = absl::AnyInvocable<void() &&>;

  struct Options {
    size_t max_running = 128;
    size_t max_queued = 1024;
    // The most one caller runs at once, whatever its fair part: an answer is not charged to
    // the held bytes while its handler makes it, so the handlers of one caller bound what its
    // answers being made hold.
    size_t caller_running = 32;
    // A handler parked in a wait gives its running place back (to the next waiting one) and,
    // when woken, takes one again ahead of the waiting handlers: `max_running` then bounds
    // the handlers on a thread, and those parked are bounded by the handler places of their
    // connections and of the process. A parked handler still counts in its caller's share
    // of the running places, so that one caller's waits do not grow past it. Otherwise a
    // parked handler keeps its place.
    bool parked_give_place = false;
  };

  HandlerAdmission(sched::WorkerPool& pool, Options options);
  HandlerAdmission(const HandlerAdmission&) = delete;
  HandlerAdmission& operator=(const HandlerAdmission&) = delete;

  // Runs `task` for `caller` now or once its turn comes. False, with `task` dropped, when it
  // may not wait (the queue, or the caller's part of it, is full) or when no thread runs nor
  // can be started to serve it.
  bool Submit(uint64_t caller, Task task);

  const Options& options() const { return options_; }
  size_t RunningForTest() const;
  size_t QueuedForTest() const;

 private:
  struct Caller {
    size_t running = 0;
    std::deque<Task> waiting;
    // Its place in turns_ while it has waiting tasks: the running count it is keyed by and its
    // arrival there.
    size_t turn_running = 0;
    uint64_t turn_seq = 0;
  };
  // (running, arrival, caller): the caller to serve first is the first.
  using Turn = std::tuple<size_t, uint64_t, uint64_t>;

  class Place;
  struct Resuming {
    uint64_t caller;
    Task slice;
  };

  // Runs `task`, then every waiting task this thread may take.
  void Serve(uint64_t caller, Task task);
  // A handler of `caller` parked: its place goes to the next one that may run.
  void Parked(uint64_t caller);
  // A parked handler of `caller` was woken: `slice` goes to the pool once it has a place.
  void Resume(uint64_t caller, Task slice);
  // Hands `resumed` and, when `has_next`, `next` (of `next_caller`) to the pool.
  void StartAll(std::vector<Task>& resumed, bool has_next, uint64_t next_caller, Task& next);
  // Runs `task` on a fiber whose first slice runs now: true when it ended (and this thread
  // takes the next waiting task), false when it went on parked (its end takes the next).
  bool RunOnFiber(uint64_t caller, Task& task);
  // A handler that went on parked ended: the next waiting task, if one may run, goes to a
  // thread of the pool.
  void Ended(uint64_t caller);
  // A task of `caller` ended: its counts go down (when `parked`, only the count of running
  // handlers: a parked one keeps its part of its caller's share); the woken handlers that may
  // run now go to `resumed` first; true with the next task to run (and `caller` its caller)
  // when one may run on this thread.
  bool Next(uint64_t& caller, Task& task, std::vector<Task>& resumed, bool parked = false)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Puts `caller`, which has waiting tasks, in line by what it runs now (`fresh`: as one that
  // arrives now, else keeping its arrival).
  void QueueTurn(uint64_t id, Caller& caller, bool fresh) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void LeaveTurns(uint64_t id, const Caller& caller) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Whether `caller` may run one more handler now, by the fair share's rule.
  bool MayRunLocked(const Caller& caller) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Logs a refusal, at most once a second for the process.
  void LogRefused(const char* why);

  sched::WorkerPool& pool_;
  const Options options_;
  // The running places' reserve and newcomer bound.
  const FairShare::Config share_;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, Caller> callers_ ABSL_GUARDED_BY(mutex_);
  // The callers with waiting tasks, in the order the rule serves them.
  std::set<Turn> turns_ ABSL_GUARDED_BY(mutex_);
  uint64_t next_turn_seq_ ABSL_GUARDED_BY(mutex_) = 0;
  // Woken handlers waiting for a place, in the order they were woken: served before turns_.
  std::deque<Resuming> resuming_ ABSL_GUARDED_BY(mutex_);
  size_t running_ ABSL_GUARDED_BY(mutex_) = 0;
  size_t queued_ ABSL_GUARDED_BY(mutex_) = 0;
  // Callers with waiting tasks.
  size_t waiting_callers_ ABSL_GUARDED_BY(mutex_) = 0;
  std::atomic<int64_t> last_refusal_log_ns_{0};
  std::atomic<uint64_t> refused_since_log_{0};
};

}  // namespace vornal::budget

#endif  // VORNAL_INTERNAL_BUDGET_HANDLER_ADMISSION_H_
