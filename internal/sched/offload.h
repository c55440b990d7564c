#ifndef VORNAL_INTERNAL_SCHED_OFFLOAD_H_
#define VORNAL_INTERNAL_SCHED_OFFLOAD_H_

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "absl/functional/any_invocable.h"
#include "absl/functional/function_ref.h"
#include "internal/sched/caller.h"

namespace vornal::sched {

class WorkerPool;

// Who of the callers takes the blocking pool's next free thread: the process's admission to it,
// which the scheduler leaves to whoever composes the process (SetOffloadTurns).
//
// Thread safety: Enter and Leave are called from any thread or fiber.
class OffloadTurns {
 public:
  virtual ~OffloadTurns() = default;
  // Runs `start` once `caller` (null: the server's own work) may take one more of the pool's
  // threads: at once on this thread, or later on the thread whose Leave made room. `start` only
  // hands the call to the pool; it must run exactly once.
  virtual void Enter(const CallerId& caller, absl::AnyInvocable<void() &&> start) = 0;
  // One of `caller`'s calls, entered before, gave its thread back.
  virtual void Leave(const CallerId& caller) = 0;
};

// Makes `turns` the blocking pool's admission from now on; null lets every call in at once
// (the pool's own queue then orders them by arrival). Meant for the start of the process;
// `turns` must outlive every call it let in.
void SetOffloadTurns(OffloadTurns* turns);

// Runs a blocking call (a store, Redis, the metrics store, an outside HTTP or mail service)
// for a long-lived stream without holding a thread of the stream pool.
//
// On a stream's fiber, `call` runs on the process's blocking pool and the fiber parks until it
// returns, so a slow store costs each stream that waits for it a parked fiber, not a
// stream-pool thread, and the other streams' slices keep their threads. On a request
// handler's fiber (Fiber::Blocking::kInPlace) and on a plain thread (a blocking-pool task, a
// test) `call` simply runs in place: nesting costs nothing. Either way what `call` throws
// reaches the caller, so the handler's own catch answers it.
//
//   absl::StatusOr<model::Device> device =
//       sched::Offload([&] { return devices.FindByAgentID(agent_id); });
//
// The blocking pool is one per process, as the fibers' stacks are, so that every stream path
// reaches it without plumbing; it is its own pool, not the request handlers', because a call
// must never wait behind the tasks that may be waiting for it. It is bounded (OffloadThreads()):
// past the bound, calls wait, their fibers parked, and the installed OffloadTurns decides whose
// call takes the next free thread, so that one user's slow calls leave the pool to the others.
// `call` runs as the offloading fiber's caller. `call` may block as long as the call it makes
// lasts but must not wait for another offloaded call to start.
//
// Thread safety: any thread or fiber may offload.
template <class Call>
std::invoke_result_t<Call&> Offload(Call&& call);

// As Offload, but `call` runs on `pool` (a pool of its own for calls that must not take the
// blocking pool's threads from the others). `pool` must outlive the call.
template <class Call>
std::invoke_result_t<Call&> OffloadTo(WorkerPool& pool, Call&& call);

// Threads of the blocking pool: 8 a core, 32 to 128, as for the stream pool, so that a stalled
// store holds at most that many threads however many streams wait for it.
size_t OffloadThreads();

namespace offload_internal {
// Runs `work` on `pool` and parks the calling fiber until it returned; what `work` throws is
// thrown again here.
// REQUIRES: called on a fiber.
void RunOnPool(WorkerPool& pool, absl::FunctionRef<void()> work);
// The process's blocking pool.
WorkerPool& BlockingPool();
// On a fiber whose blocking calls go to the blocking pool.
bool OnFiber();
}  // namespace offload_internal

template <class Call>
std::invoke_result_t<Call&> OffloadTo(WorkerPool& pool, Call&& call) {
  using Result = std::invoke_result_t<Call&>;
  if (!offload_internal::OnFiber()) return call();
  if constexpr (std::is_void_v<Result>) {
    offload_internal::RunOnPool(pool, [&call] { call(); });
  } else {
    std::optional<Result> result;
    offload_internal::RunOnPool(pool, [&call, &result] { result.emplace(call()); });
    return *std::move(result);
  }
}

template <class Call>
std::invoke_result_t<Call&> Offload(Call&& call) {
  return OffloadTo(offload_internal::BlockingPool(), std::forward<Call>(call));
}

}  // namespace vornal::sched

#endif  // VORNAL_INTERNAL_SCHED_OFFLOAD_H_
