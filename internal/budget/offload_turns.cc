#include "internal/budget/offload_turns.h"

#include <limits>
#include <utility>

#include "internal/budget/holder.h"

namespace vornal::budget {

FairOffloadTurns::FairOffloadTurns(size_t threads) : share_(FairShare::Shaped(threads)) {}

void FairOffloadTurns::Enter(const sched::CallerId& caller, absl::AnyInvocable<void() &&> start) {
  // No bound on the waiting: each waiting call is a parked fiber that the stream bounds count,
  // and a call refused here would leave its fiber parked for good.
  share_.Enqueue(HolderOfCaller(caller), 1, std::move(start), std::numeric_limits<size_t>::max());
}

void FairOffloadTurns::Leave(const sched::CallerId& caller) {
  share_.Release(HolderOfCaller(caller));
}

HolderId HolderOfCaller(const sched::CallerId& caller) {
  return caller == nullptr ? kServerHolder : HolderOfAccount(*caller);
}

void InstallOffloadTurns() {
  // Never destroyed, as the pool it admits to.
  static FairOffloadTurns* const turns = new FairOffloadTurns(sched::OffloadThreads());
  sched::SetOffloadTurns(turns);
}

}  // namespace vornal::budget
