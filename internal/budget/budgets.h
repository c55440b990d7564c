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
//     reserve, divided by the holders that hold or wait;
//   - the reserve (an eighth unless a bound says otherwise) is granted only to holders that
//     hold little (a quarter of the reserve each at most), so a caller arriving at a full
//     resource is served at once, whoever holds the rest;
//   - waiters are served fewest-held first, among equals the holder that came to hold as much
//     first (a fair queue's rounds), one woken per unit it can use: never all at once, never
//     by polling; a fiber parks, only a plain thread blocks; every wait has its deadline and then
//     fails with the resource's documented answer.
// Resources whose callers are refused instead of waiting (handler places, connections) count
// every other holder as contending.
//
// The bounds, each with its unit and capacity (the README's limits table states the same):
//   handler places        requests and streams        --max-handlers          (server_limits.h)
//   running requests      request threads             --max-request-threads   (handler_admission.h)
//   queued requests       waiting places              --max-queued-requests   (handler_admission.h)
//   client connections    connections                 --max-connections       (connection_shares.h)
//   held bytes            bytes                       --max-held-mib          (held_bytes.h)
//   MongoDB clients       clients                     maxPoolSize             (mongo/client_pool.h)
//   blocking pool         threads                     8 a core, 32 to 128     (sched/offload.h)
//   hashing lane          hashes running or waiting   a thread per 2 cores
//   (password/hashing_lane.h) Lua sandboxes         sandboxes                   --max-lambda-runs
//   (lua/large_stack.h)
// A refused or timed-out caller sees what each bound's own header and the README say.

#include "internal/budget/caller_identity.h"
#include "internal/budget/fair_share.h"
#include "internal/budget/holder.h"

#endif  // VORNAL_INTERNAL_BUDGET_BUDGETS_H_
