#ifndef VORNAL_INTERNAL_SCHED_CALLER_H_
#define VORNAL_INTERNAL_SCHED_CALLER_H_

#include <memory>
#include <string>
#include <string_view>

namespace vornal::sched {

// The account whose work the running task does: set by the credential gates (REST, Redfish,
// gRPC) once they verified the caller, for the length of the handler's work, and read by the
// shared pools that give each user a share (the MongoDB clients, the streams' blocking pool).
// Work with no caller (the server's own: start-up, periodic work, the liveness pool) has none.
//
// The identity follows the work, not the thread: a fiber keeps its own across its parks and
// takes it to whatever thread runs its next slice, a fiber started by a task starts with the
// task's, and a task submitted to a WorkerPool (an offloaded call, work handed on) runs with
// the identity its submitter had.
//
// Thread-safety: each thread and fiber has its own; nothing here is shared.
using CallerId = std::shared_ptr<const std::string>;

// The running task's caller: its account id, empty for the server's own work.
std::string_view CurrentCaller();
// The running task's caller, to hand on with a task (null for none).
CallerId CaptureCaller();

// Makes `account_id` (or the captured caller) the running task's caller until the scope ends,
// then the one before it again. An empty account id or a null CallerId means no caller.
// Scopes nest; each lives on the stack of the task (or fiber) that made it.
class CallerScope {
 public:
  explicit CallerScope(std::string_view account_id);
  explicit CallerScope(CallerId caller);
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  CallerId previous_;
};

namespace caller_internal {
// The running thread's slot, which a fiber swaps with its own at each slice.
CallerId& ThreadSlot();
}  // namespace caller_internal

}  // namespace vornal::sched

#endif  // VORNAL_INTERNAL_SCHED_CALLER_H_
