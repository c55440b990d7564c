#ifndef VORNAL_CMD_API_APP_HELD_MEMORY_H_
#define VORNAL_CMD_API_APP_HELD_MEMORY_H_

#include "internal/sched/periodic_work.h"
#include "internal/sched/timer_service.h"
#include "internal/sched/worker_pool.h"

namespace vornal::app {

// Sizes the process's budget of bytes held for callers (budget::HeldBytes::Process()) from
// --max-held-mib (0: an eighth of physical memory, 256 to 512 MiB), with the write time-out
// as the time a holder may stay past its share. `timers` must outlive every charge.
void ConfigureHeldBytes(sched::TimerService& timers);

// Starts `work`: once the callers' held bytes reached an eighth of the budget, or the
// allocator keeps more than a few tens of MiB of free pages mapped, the allocator is told to
// return its free memory to the system, at most every few seconds, so that the pages of a
// flood do not stay resident after it.
void StartMemoryReturn(sched::PeriodicWork& work, sched::TimerService& timers,
                       sched::WorkerPool& pool);

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_APP_HELD_MEMORY_H_
