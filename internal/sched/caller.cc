#include "internal/sched/caller.h"

#include <utility>

namespace vornal::sched {
namespace {

thread_local CallerId thread_caller;

}  // namespace

namespace caller_internal {

// Not inlined: a fiber may continue on another thread after a park, and the slot of the
// thread it runs on must be found anew.
__attribute__((noinline)) CallerId& ThreadSlot() { return thread_caller; }

}  // namespace caller_internal

std::string_view CurrentCaller() {
  const CallerId& caller = caller_internal::ThreadSlot();
  return caller == nullptr ? std::string_view() : std::string_view(*caller);
}

CallerId CaptureCaller() { return caller_internal::ThreadSlot(); }

CallerScope::CallerScope(std::string_view account_id)
    : CallerScope(account_id.empty() ? CallerId()
                                     : std::make_shared<const std::string>(account_id)) {}

CallerScope::CallerScope(CallerId caller)
    : previous_(std::exchange(caller_internal::ThreadSlot(), std::move(caller))) {}

CallerScope::~CallerScope() { caller_internal::ThreadSlot() = std::move(previous_); }

}  // namespace vornal::sched
