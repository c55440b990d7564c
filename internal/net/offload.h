#ifndef VORNAL_INTERNAL_NET_OFFLOAD_H_
#define VORNAL_INTERNAL_NET_OFFLOAD_H_

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "absl/functional/function_ref.h"

namespace vornal::net {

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
//       net::Offload([&] { return devices.FindByAgentID(agent_id); });
//
// The blocking pool is one per process, as the fibers' stacks are, so that every stream path
// reaches it without plumbing; it is its own pool, not the request handlers', because a call
// must never wait behind the tasks that may be waiting for it. It is bounded (OffloadThreads()):
// past the bound, calls wait in its queue, their fibers parked. `call` may block as long as the
// call it makes lasts but must not wait for another offloaded call to start.
//
// Thread safety: any thread or fiber may offload.
template <class Call>
std::invoke_result_t<Call&> Offload(Call&& call);

// Threads of the blocking pool: 8 a core, 32 to 128, as for the stream pool, so that a stalled
// store holds at most that many threads however many streams wait for it.
size_t OffloadThreads();

namespace offload_internal {
// Runs `work` on the blocking pool and parks the calling fiber until it returned; what `work`
// throws is thrown again here.
// REQUIRES: called on a fiber.
void RunOnBlockingPool(absl::FunctionRef<void()> work);
// On a fiber whose blocking calls go to the blocking pool.
bool OnFiber();
}  // namespace offload_internal

template <class Call>
std::invoke_result_t<Call&> Offload(Call&& call) {
  using Result = std::invoke_result_t<Call&>;
  if (!offload_internal::OnFiber()) return call();
  if constexpr (std::is_void_v<Result>) {
    offload_internal::RunOnBlockingPool([&call] { call(); });
  } else {
    std::optional<Result> result;
    offload_internal::RunOnBlockingPool([&call, &result] { result.emplace(call()); });
    return *std::move(result);
  }
}

}  // namespace vornal::net

#endif  // VORNAL_INTERNAL_NET_OFFLOAD_H_
