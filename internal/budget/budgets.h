#ifndef VORNAL_INTERNAL_BUDGET_BUDGETS_H_
#define VORNAL_INTERNAL_BUDGET_BUDGETS_H_

// The resource budgets of the process: who a caller is, what each bound is, and how its
// shares are decided. Every other comment about "who may hold how much" points here.
//
// Who a caller is (a holder). The remote address, an IPv6 address by its /64 (AddressOf,
// PeerShareKey), until a credential is verified; then the account behind it (an API key's
// creator, a token's or a password's user), so that every key and token of one account is one
// holder (caller_identity.h, holder.h). A value nobody verified buys no holder of its own. The
// server's own work (start-up, periodic work, seeding, credential checks before a caller is
// known) is a holder of its own (kServerHolder).
//
// How a share is decided: one rule, max-min fair and work-conserving (fair_share.h):
//   - a holder may take units while no other holder waits, up to the capacity less a reserve;
//   - while others wait, a holder is granted only below its fair part: the capacity less the
//     reserve, divided by the holders that hold or wait, rounded up (so no unit stays idle
//     while they wait);
//   - the reserve (an eighth unless a bound says otherwise) is granted only to holders that
//     hold little, so a caller arriving at a full resource is served at once, whoever holds the
//     rest: one unit each where a request takes one at a time (threads, store clients,
//     sandboxes, query slots), so the reserve seats as many newcomers as it has units; a
//     quarter of the reserve each where a caller takes several at once (handler places,
//     connections, held bytes, reconfiguration entries);
//   - waiters are served fewest-held first, among equals the holder that came to hold as much
//     first (a fair queue's rounds), one woken per unit it can use: never all at once, never
//     by polling; a fiber parks, only a plain thread blocks; every wait has its deadline and then
//     fails with the resource's documented answer.
// Resources whose callers are refused instead of waiting (handler places, connections) have no
// waiters to show the demand: a holder refused within the last second stands for it
// (RefusalMark). While another holder was, every other holder counts as contending; otherwise a
// holder takes what the others leave. They also take long holds of a full resource back from the
// largest holder for a refused one: the connection idle the longest (connection_shares.h), the
// place of the slowest request body still coming (server_limits.h), answered 408. Held bytes
// take back answers whose peer took nothing for half a second from the holder that holds the most
// for a waiter within its fair part that waited 200 ms when the budget is full: those stalled the
// longest, reset (HTTP/2) or closed (HTTP/1.1), as their write time-out would later (held_bytes.h).
//
// The bounds shared by that rule, each with its unit, capacity (option and default), reserve,
// and what a caller past its part sees (the README's limits table states the same):
//   handler places: requests and streams; --max-handlers (24000); an eighth; refused at once,
//     REFUSED_STREAM or 503, unless the slowest body still coming of the address holding the
//     most of them gives its place over (server_limits.h).
//   running requests: request threads; --max-request-threads (32 a core, at least 128); an
//     eighth; waits in the queue (handler_admission.h).
//   queued requests: waiting places; --max-queued-requests (16 a request thread); an eighth for
//     callers that wait for little; refused as past the handler places (handler_admission.h).
//   client connections: connections; --max-connections (the descriptor limit less the process's
//     own); an eighth; the address's longest-idle connection closed, else the new one
//     (connection_shares.h).
//   held bytes: bytes; --max-held-mib (an eighth of memory, 256 to 512); an eighth, a 32nd
//     of it a holder; input read no further until bytes come free, ResourceExhausted where a
//     message cannot wait; the longest-stalled answers of the largest holder ended for a
//     waiter (held_bytes.h).
//   MongoDB clients: clients; the URL's maxPoolSize (100); an eighth, at least 1; waits for
//     the checkout wait, then Unavailable (mongo/client_pool.h).
//   blocking pool: threads; 8 a core, 32 to 128; an eighth; tasks wait (sched/offload.h).
//   hashing lane: hashes running or waiting; a thread per 2 cores, 8 to 16; an eighth; refused
//     at once, 503 (password/hashing_lane.h).
//   Lua sandboxes: sandboxes; --max-lambda-runs (2 a core); an eighth, at least 1; waits
//     within the run's time limit, then ResourceExhausted; a script check held 500 ms of the
//     user holding the most is taken back for a waiting user, a lambda run never
//     (lua/large_stack.h).
//   metrics-store queries: queries running; 8 a core, 32 to 128; an eighth; waits until the
//     call's deadline, then a store failure, 500 (metrics/bounded_metrics_dao.h).
//   metric stream loads: loads running; 4 a core, 16 to 64 (the load pool's threads); an
//     eighth; the stream waits, parked, as long as its client stays
//     (restendpoint/metric_stream_slots.h).
//   reconfiguration queue: device entries waiting; 100,000; an eighth; the write waits, parked,
//     for room (usergrpcserver/reconfiguration_queue.h).
// Caps a holder may hold whatever the others do, with no reserve (a part of a shared bound
// still: their streams take handler places and their bytes held bytes):
//   metric streams: open streams of one user in the process; 100; 429 "Too many open metric
//     streams" (restendpoint/metric_stream_slots.h).
//   agent tunnels: open tunnels of one user (the agents' key's creator) in the process;
//     --max-tunnels-per-user (20000); ResourceExhausted at once (agentgrpcserver/agent_streams.h).
//   metrics-store queries of one user: --metrics-queries-per-user (0: none), within the share.
// The relay's lanes hold no units of their own: the replies waiting for their write to Redis
// are held bytes of their user, and each write takes one reply of each lane in turn, so a lane
// alone fills a write and lanes together share it evenly (agentgrpcserver/reply_relay.h).

#include "internal/budget/caller_identity.h"
#include "internal/budget/fair_share.h"
#include "internal/budget/holder.h"

#endif  // VORNAL_INTERNAL_BUDGET_BUDGETS_H_
