#ifndef VORNAL_INTERNAL_SCHED_SPIN_BUDGET_H_
#define VORNAL_INTERNAL_SCHED_SPIN_BUDGET_H_

namespace vornal::sched {

// Processors this process may run on (its affinity mask), at least 1.
int AvailableCores();

// Threads that poll for their next piece of work instead of sleeping (I/O
// threads after their last event, workers after their last task) share one
// process-wide allowance. A poll saves a wake-up when work comes soon, but a
// polling thread holds a processor: unbounded pollers starve the threads that
// make the work (on two processors, polling I/O threads and a polling worker
// left the I/O thread that had requests waiting without a processor).
//
// Thread safety: any thread.
class SpinBudget {
 public:
  // True when the caller may poll now; it must call Release() when it stops.
  static bool TryAcquire();
  static void Release();
  // How many threads may poll at once: half the processors, none below four
  // (on two processors any poller stood in the way of work; on four, one
  // poller left gRPC calls on one connection waking the I/O thread for every
  // answer).
  static int Limit();
};

// Marks a short request's handler at work for as long as it lives (not a long-lived stream's,
// which mostly waits). While as many work as the process has processors, the processors have
// work enough and SpinBudget lets nobody poll: a poller would only take a processor from them
// (at 64 busy connections on four processors, polling cost a quarter of the requests served).
class ServingScope {
 public:
  ServingScope();
  ~ServingScope();
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;
};

}  // namespace vornal::sched

#endif  // VORNAL_INTERNAL_SCHED_SPIN_BUDGET_H_
