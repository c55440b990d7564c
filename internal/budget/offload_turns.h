#ifndef VORNAL_INTERNAL_BUDGET_OFFLOAD_TURNS_H_
#define VORNAL_INTERNAL_BUDGET_OFFLOAD_TURNS_H_

#include <cstddef>

#include "absl/functional/any_invocable.h"
#include "internal/budget/fair_share.h"
#include "internal/sched/caller.h"
#include "internal/sched/offload.h"

namespace vornal::budget {

// The streams' blocking pool (sched::Offload) shared by the rule of FairShare, one unit a
// thread, the holder being the offloading task's account (the server's own work a holder of
// its own): a holder alone may run on every thread but the reserve, while others wait it is
// granted threads only up to its fair part, and a thread that comes back goes to the waiting
// call of the holder that runs fewest. A waiting call is a parked fiber and its task, so the
// waits are bounded by the streams, not here.
class FairOffloadTurns final : public sched::OffloadTurns {
 public:
  explicit FairOffloadTurns(size_t threads);

  void Enter(const sched::CallerId& caller, absl::AnyInvocable<void() &&> start) override;
  void Leave(const sched::CallerId& caller) override;

  const FairShare& share() const { return share_; }

 private:
  FairShare share_;
};

// The holder whose share an offloaded call of `caller` counts against.
HolderId HolderOfCaller(const sched::CallerId& caller);

// Makes a FairOffloadTurns of sched::OffloadThreads() the blocking pool's admission for the
// rest of the process.
void InstallOffloadTurns();

}  // namespace vornal::budget

#endif  // VORNAL_INTERNAL_BUDGET_OFFLOAD_TURNS_H_
