#ifndef VORNAL_INTERNAL_SCHED_SCHED_H_
#define VORNAL_INTERNAL_SCHED_SCHED_H_

// The scheduler of the process: fibers and their conditions (fiber.h, condition.h), the
// worker pools (worker_pool.h), periodic work (periodic_work.h), offloading (offload.h), the
// timer service (timer_service.h, timer_thread.h) and the task guards and spin budget. It uses
// neither the resource budgets nor the HTTP core; both use it. Every other comment about "who
// may block here" points here.
//
// What a slice may do. A slice of a long-lived stream's fiber (a tunnel, a configuration
// stream, a Flight exchange, a metric stream) runs on the stream pool, shared by thousands of
// streams: it makes no store, Redis, metrics-store or outside HTTP call itself, and it yields
// after its budget (a few milliseconds or checks) when it has work left. Blocking calls go to
// the blocking pool through Offload, the fiber parked until they return; waits (body bytes,
// room to write, the next tick, an agent's reply) go through a Condition, which parks a fiber
// and blocks only a plain thread. A request handler's fiber may block in place (its thread is
// its own while it runs), and gives its running place back while parked.
//
// Where blocking work goes: the blocking pool (Offload), or a pool of its own (OffloadTo) for
// calls that must not take the others' threads.
//
// Stops and joins: no stop, end or join waits on a pool for work queued to that same pool,
// and the work that keeps agents online runs on a pool no caller load can queue ahead of.
// What a task or a periodic run throws is carried back or logged, never left to end the
// process (task_guard.h).

#include "internal/sched/condition.h"
#include "internal/sched/fiber.h"
#include "internal/sched/offload.h"
#include "internal/sched/worker_pool.h"

#endif  // VORNAL_INTERNAL_SCHED_SCHED_H_
