#ifndef VORNAL_INTERNAL_SCHED_OFFLOAD_H_
#define VORNAL_INTERNAL_SCHED_OFFLOAD_H_

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "absl/functional/function_ref.h"

namespace vornal::sched {

class WorkerPool;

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
// past the bound, calls wait in its queue, their fibers parked. One user (the caller, see
// sched::CurrentCaller) holds at most OffloadUserShare() of it: its further calls wait in a line
// of its own, fibers parked, each entering the pool as one of the user's calls returns, while
// the other users' calls go on. `call` runs as the offloading fiber's caller. `call` may block
// as long as the call it makes lasts but must not wait for another offloaded call to start.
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
// Calls of one user in the blocking pool at once: a quarter of its threads.
size_t OffloadUserShare();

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
