#ifndef VORNAL_CMD_API_APP_SANDBOX_WAITS_H_
#define VORNAL_CMD_API_APP_SANDBOX_WAITS_H_

#include "internal/sched/timer_service.h"

namespace vornal::app {

// Has every wait of a Lua sandbox's caller (for a sandbox to come free, for a call into it to
// end) go through a sched::Condition: a request handler on its fiber then parks for as long as a
// run lasts, and its thread serves other requests, instead of holding a thread of the request
// pool per waiting run. `timers` wakes a parked caller at its deadline and must outlive every
// sandbox.
void ParkSandboxWaits(sched::TimerService& timers);

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_APP_SANDBOX_WAITS_H_
