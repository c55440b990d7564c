#ifndef VORNAL_PKG_LUA_LARGE_STACK_H_
#define VORNAL_PKG_LUA_LARGE_STACK_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "absl/functional/function_ref.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace vornal::lua {

// How a caller waits for its Run on a LargeStack to end. The wait may last a run's whole time
// limit, and the caller may be a request handler on a fiber of the server,
// which must park while it waits rather than hold a thread of its pool; this package knows no
// fibers, so the server installs waiters that park them (SetWaiterFactory). The default blocks
// the calling thread on a std::condition_variable.
//
// Thread-safety: any thread may wait or notify.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Waits until `done` holds or `deadline` passed (absl::InfiniteFuture(): none) and returns
  // done(). `lock` is held whenever `done` is called and on return; what `done` reads changes
  // only under it, and each change is followed by NotifyAll().
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, absl::Time deadline,
                         absl::FunctionRef<bool()> done) = 0;
  // Has every waiter check its `done` again.
  virtual void NotifyAll() = 0;
};

using WaiterFactory = std::function<std::unique_ptr<Waiter>()>;

// Makes the waiters of every wait from now on; an empty factory brings the default back. Meant
// for the start-up of the process: a wait under way goes on with the waiter it had.
void SetWaiterFactory(WaiterFactory factory);

// How many LargeStacks the process holds at once; the default is two a core. Meant for the
// start of the process: leases taken before count in the bound they were taken under.
void SetMaxSandboxes(size_t max);

// Callers waiting for a LargeStack now.
size_t SandboxWaitersForTest();

// What a caller that found every sandbox at work, or whose check was taken back, is answered.
inline constexpr char kEverySandboxAtWork[] =
    "every Lua sandbox of the server is at work: try again later";

// A thread with a stack of kSandboxStackBytes, held by one sandbox from its making to its
// closing: every call into its state runs there, where the sandbox's depth limits were
// measured, never on the caller's stack.
//
// The process holds at most SetMaxSandboxes() of them; the threads are kept and reused, and
// end after a while idle. A thread made for each sandbox and ended after it cost every sandbox
// its memory twice over: the ending thread's malloc cache goes back to the arena at once, the
// arena then hands the top of its heap back to the kernel, and the next state faults the same
// pages in again.
//
// Thread-safety: one thread at a time uses a LargeStack; TakenBack() may be read from any.
class LargeStack {
 public:
  // How long a lease may be kept.
  enum class Hold {
    // Until it is given back: a lambda run, which carries an event's effect, is never cut.
    kKept,
    // A script check, a long hold that may be taken back for a waiting user.
    kReclaimable,
  };

  // One of the process's threads, waiting until `deadline` for one to come free. The threads
  // are shared by the rule of budget::FairShare between owners (a user's account; empty: the
  // server's own work): an owner alone may take all but the reserve (an eighth, at least one
  // of two or more), while others wait it is granted threads only up to its fair part, and a
  // freed thread goes to the waiting caller whose owner holds fewest (in order of arrival
  // among equals). A wait parks a fiber. ResourceExhausted (kEverySandboxAtWork) when none
  // came in time; ResourceExhausted too when no thread could be started.
  //
  // A script check's lease (Hold::kReclaimable) is a long hold that may be taken back; a run's
  // never is. When a user waits and none is granted, the check held the longest of the user
  // that holds the most threads is taken back once it has held its thread for kTakeBackAfter
  // (limits.h), provided that user is another than the waiter and holds at least as many as
  // the waiter will once granted: among users that hold as much the threads change hands in
  // turns, the fair share over time. One check is taken back for each wait, one at a time, at
  // most one every kTakeBackAfter divided by the sandboxes (so the line moves evenly instead of
  // every sandbox changing hands at once); while none may be taken yet, one timer looks again
  // when the next may. The check ends at once (TakenBack()) and answers ResourceExhausted
  // (kEverySandboxAtWork); its thread goes to the waiters as any freed one does. A user alone is
  // never cut: its own waits take back none of its checks. The server's own work is never cut, and
  // takes back nothing.
  static absl::StatusOr<std::unique_ptr<LargeStack>> Acquire(absl::Time deadline,
                                                             const std::string& owner = "",
                                                             Hold hold = Hold::kKept);
  // Gives the thread back. REQUIRES: no Run under way.
  ~LargeStack();
  LargeStack(const LargeStack&) = delete;
  LargeStack& operator=(const LargeStack&) = delete;

  // Runs `body` on the thread and waits for it.
  void Run(absl::FunctionRef<void()> body);

  // Whether the thread was taken back for a waiting user: what runs on it must end at once.
  bool TakenBack() const;

  struct Thread;

 private:
  explicit LargeStack(Thread* thread) : thread_(thread) {}
  Thread* const thread_;
};

}  // namespace vornal::lua

#endif  // VORNAL_PKG_LUA_LARGE_STACK_H_
