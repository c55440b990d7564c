#ifndef VORNAL_INTERNAL_SCHED_FIBER_H_
#define VORNAL_INTERNAL_SCHED_FIBER_H_

#include <atomic>
#include <chrono>
#include <cstddef>

#include "absl/functional/any_invocable.h"
#include "absl/functional/function_ref.h"
#include "boost/context/fiber.hpp"
#include "internal/sched/caller.h"
#include "pkg/util/stack_guard.h"

namespace vornal::sched {

class WorkerPool;

// A long-lived stream's task that holds no thread while it waits.
//
// A fiber runs its body on a stack of its own. The body is written as blocking code (receive,
// send, wait for the next tick), but every wait in the stream's path goes through a Condition,
// which on a fiber parks it instead of blocking the thread: the fiber's registers are saved
// on its stack, the thread goes back to its pool, and whoever makes the awaited change (the
// connection's I/O thread when bytes come or leave, the timer service on a tick, another task)
// wakes it with Wake(), which hands its next slice to the pool. So each event of a stream is
// one short task, and between events a stream costs its stack's few touched pages, not a
// thread.
//
// The slices of every stream share one bounded pool, so a slice that blocks its thread takes
// a share of every other stream's. Every stream path follows these rules:
//  - No blocking call in a slice: no store, Redis, metrics-store, HTTP or mail call, no sleep,
//    no wait on a std::condition_variable or a lock held across I/O. Such a call runs off the
//    stream pool while the fiber parks until it returns (sched::Offload).
//  - A send that may wait for the peer's window is made on a fiber (the stream's own, or a
//    sender fiber that drains the stream's queue), never on a plain pool task: a peer that does
//    not read then holds a parked fiber, not a thread.
//  - A fiber that still has input or work after its slice's budget yields: it goes to the back
//    of the pool's queue instead of keeping its thread (YieldIfOverBudget in its loops).
//  - Every wait goes through a Condition (or what is built on one) that the stream's end
//    (cancellation, reset, half-close, deadline) wakes.
//
// A fiber may continue on another thread than the one it parked on. Its code must therefore
// hold no thread-bound state across a wait: no std::mutex (use FiberMutex), no thread-local
// value read before and used after. The one exception is its caller (sched::CurrentCaller),
// which the fiber keeps as its own: it starts as its starter's and each slice takes it along.
//
// Stacks come from slabs of kStacksPerSlab, each stack with a guard of kGuardSize below it. Where
// the kernel can mark guard pages inside a mapping (Linux 6.13), a slab is one mapping, so tens of
// thousands of streams stay far below the process's limit on mappings (a thread stack costs two);
// elsewhere the guard is a mapping of its own, as for threads. A parked fiber hands back to the
// kernel the pages of its stack below the frames in use, so its memory is that of its live frames.
//
// Thread safety: Start, Current and Wake may be called from any thread; Park only by the
// fiber itself. A fiber ends when its body returns and frees itself.
class Fiber {
 public:
  using Body = absl::AnyInvocable<void() &&>;

  // Usable stack of each fiber, as much as a worker thread has.
  static constexpr size_t kStackSize = 256 * 1024;
  static constexpr size_t kStacksPerSlab = 64;
  // The guard below each stack, one inaccessible range (see util::kStackGuardBytes).
  static constexpr size_t kGuardSize = util::kStackGuardBytes;

  // Where a blocking call made on the fiber runs (see sched::Offload). A long-lived stream's
  // calls go to the blocking pool, so that its pool's threads serve slices only; a short
  // request handler's run in place: its pool is the request pool, whose threads may block on
  // a store call as they always have.
  enum class Blocking { kOffloaded, kInPlace };

  // What counts a short handler's fiber among the handlers that run (see HandlerAdmission):
  // told when the fiber parks for a wait (not when it yields), so that its place goes to
  // another, and asked for a place again when the fiber is woken: `slice` runs the fiber's
  // next slice, and must be handed to a pool once the host gave it a place.
  class Host {
   public:
    virtual void Parked() = 0;
    virtual void Resume(absl::AnyInvocable<void() &&> slice) = 0;

   protected:
    ~Host() = default;
  };

  // Runs `body` on a new fiber whose slices are tasks on `pool`: its first slice is
  // submitted now. False, with `body` dropped, when no stack could be had.
  static bool Start(WorkerPool& pool, Body body, Blocking blocking = Blocking::kOffloaded);
  // As Start, but the first slice runs on the calling thread before Run returns (the fiber
  // may have ended by then); `body` stays with the caller when no stack could be had. With a
  // `host`, the fiber's waits go through it (see Host); it must outlive the fiber's waits.
  // REQUIRES: not called on a fiber.
  static bool Run(WorkerPool& pool, Body& body, Blocking blocking, Host* host = nullptr);

  // The fiber whose slice the calling thread runs, or null on a plain thread.
  static Fiber* Current();

  Blocking blocking() const { return blocking_; }

  // Whether the fiber waits for an event (parked, or about to park), rather than running or
  // waiting for a thread of its pool once woken: for an owner that must tell a wait for its
  // peer from a wait for a busy pool. Any thread may ask while the fiber lives.
  bool Waiting() const {
    const int state = state_.load(std::memory_order_acquire);
    return state == kParking || state == kParked;
  }

  // Declares the coming Park: from now on a Wake is not lost, even one that comes before the
  // fiber is parked (the fiber then continues at once). REQUIRES: this == Current().
  void PrepareToPark();
  // Suspends the fiber until Wake(). `release` runs once the fiber is suspended, on the
  // thread that ran it and off the fiber's stack (it typically unlocks the mutex under which
  // the fiber registered its wake-up), before any Wake can resume it.
  // REQUIRES: this == Current(), PrepareToPark() called since the last slice began.
  void Park(absl::FunctionRef<void()> release);
  // Resumes a parked fiber (its next slice is submitted to its pool), or makes the coming
  // Park return at once; does nothing to a fiber that runs with no Park prepared.
  void Wake();

  // A slice's budget: a fiber whose input keeps coming never parks on its own, and would keep
  // its thread while others wait for one.
  static constexpr int kSliceChecks = 64;
  static constexpr std::chrono::milliseconds kSliceTime{10};
  // Called by a stream's receive loop before each message (or read): once the running slice
  // has passed kSliceChecks such calls or kSliceTime, the fiber goes to the back of its pool's
  // queue and continues in a new slice. Nothing on a plain thread. The caller must hold no
  // std::mutex, as for any wait.
  static void YieldIfOverBudget();

  // Stacks handed out now; for tests.
  static size_t StacksInUseForTest();
  // The low end of this fiber's usable stack (its guard lies right below); for tests.
  const char* StackLowForTest() const { return stack_low_; }

 private:
  enum State : int { kRunning, kParking, kParked, kWakePending };

  Fiber(WorkerPool& pool, Body body, Blocking blocking);
  ~Fiber();

  // A fiber for `body` on a stack of its own, not yet run; null when no stack could be had.
  static Fiber* Make(WorkerPool& pool, Body& body, Blocking blocking);

  // Runs the fiber until it parks or ends; a task on pool_.
  void RunSlice();
  void Submit();
  // Submits the next slice of a fiber woken from a wait: through its host when it has one.
  void Resume();
  // Ends the slice and submits the next one at once. REQUIRES: this == Current().
  void Yield();

  WorkerPool& pool_;
  Body body_;
  const Blocking blocking_;
  std::atomic<int> state_{kRunning};
  // The fiber's own context while it is suspended.
  boost::context::fiber context_;
  // The context of the slice that runs it, while it runs.
  boost::context::fiber caller_;
  // Set by Park for the slice to run after the switch; null otherwise.
  const absl::FunctionRef<void()>* release_ = nullptr;
  // Where the fiber's frames in use end when it parks (the lowest address it still needs).
  char* parked_at_ = nullptr;
  // The usable stack, [stack_low_, stack_low_ + kStackSize).
  char* stack_low_ = nullptr;
  bool done_ = false;
  Host* host_ = nullptr;
  // The fiber's caller while it is suspended; the thread's own while a slice runs (swapped).
  CallerId account_;
  // The fiber is suspended in a wait (Park), not in a Yield: its host was told.
  bool waiting_ = false;
  // The running slice's start and its YieldIfOverBudget calls so far.
  std::chrono::steady_clock::time_point slice_began_;
  int slice_checks_ = 0;
};

}  // namespace vornal::sched

#endif  // VORNAL_INTERNAL_SCHED_FIBER_H_
