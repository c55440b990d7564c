#ifndef VORNAL_INTERNAL_BUDGET_SERVER_LIMITS_H_
#define VORNAL_INTERNAL_BUDGET_SERVER_LIMITS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "internal/budget/connection_shares.h"
#include "internal/budget/fair_share.h"

namespace vornal::budget {

// What one client may hold of a server, and for how long. Every value is a
// bound on something a peer controls; none of them cuts a long-lived stream
// whose peer keeps reading.
struct ServerLimits {
  // A TLS handshake, and a request head from its first byte (the first
  // request of a connection: from the accept) to its end. An HTTP/2
  // connection gets as long for its first stream.
  absl::Duration head_timeout = absl::Seconds(10);
  // A request body (of a route that is not a long-lived stream, other than a gRPC call's,
  // whose first message has a time-out of its own) that brings no byte for this long: the
  // request is answered 408 and nothing of it is served. With it, such a request's handler
  // starts only once its body ended or brought kDispatchBodyBytes, so that a slow body holds
  // no running place. Zero: no time-out, and (without a min_body_rate either) handlers start
  // with the head.
  absl::Duration body_timeout = absl::ZeroDuration();
  // Bytes a second such a body (see body_timeout) must average over each body_rate_window once
  // it brought kDispatchBodyBytes or its first window passed, or it is ended as one that stopped:
  // a body that brings a byte just within every body_timeout holds its place no longer than
  // one that stops. Time the server holds the sender back (a handler that has not read, a window
  // the server keeps closed) is not counted. Zero: no minimum.
  size_t min_body_rate = 0;
  absl::Duration body_rate_window = absl::Seconds(10);
  // An HTTP/1.1 connection waiting for its next request.
  absl::Duration idle_timeout = absl::Seconds(120);
  // An HTTP/2 connection without an open stream is sent GOAWAY.
  absl::Duration http2_idle_timeout = absl::Seconds(300);
  // Answer bytes that cannot leave for this long (the peer neither reads nor
  // opens its flow-control window) cancel their request.
  absl::Duration write_timeout = absl::Seconds(60);
  // Handler tasks one connection may run at a time; further HTTP/2 streams
  // are refused (REFUSED_STREAM).
  size_t max_connection_handlers = 100;
  // Decoded header bytes of one request (HTTP/1.1 head, HTTP/2 header list),
  // and the number of its fields; past either the answer is 431.
  size_t max_header_bytes = 64 * 1024;
  size_t max_header_fields = 256;
  // Decoded header bytes of the open streams of one HTTP/2 connection,
  // counted twice (a gRPC call copies them into its metadata); streams past
  // it are answered 431.
  size_t max_connection_header_bytes = 1024 * 1024;
};

// A handler place held by a request whose body is still coming: a long hold, which the process
// reclaims for another caller when its places are full (see ServerBudget). Made by
// ServerBudget::HoldLong; its request's connection reports the body's bytes and, once the place
// was reclaimed, answers the request 408 as a body that stopped.
class LongHold {
 public:
  LongHold(const LongHold&) = delete;
  LongHold& operator=(const LongHold&) = delete;

  // Body bytes that came: a holder's slowest body is the one reclaimed.
  void Progress(size_t bytes) { bytes_.fetch_add(bytes, std::memory_order_relaxed); }
  // The place went to another caller: the request is no longer served.
  bool reclaimed() const { return reclaimed_.load(std::memory_order_acquire); }

 private:
  friend class ServerBudget;
  LongHold(uint32_t slot, std::chrono::steady_clock::time_point since)
      : slot_(slot), since_(since) {}

  const uint32_t slot_;
  const std::chrono::steady_clock::time_point since_;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<bool> reclaimed_{false};
  // Its slot's holds, oldest first (ServerBudget::holds_mu_).
  LongHold* prev_ = nullptr;
  LongHold* next_ = nullptr;
  bool linked_ = true;
};

// The counters that all servers of a process charge against: open
// connections (descriptors), each peer's share of them, and running handler
// tasks (threads). Servers that share one refuse together.
//
// Thread safety: every method may be called from any thread.
class ServerBudget {
 public:
  // `max_connections` 0 derives the cap from the descriptor limit less
  // `reserve` descriptors (DefaultMaxConnections). The remote addresses share
  // the handler units by the fair share's rule; `max_address_handlers`, when
  // not 0, caps one address further. `max_peer_connections`, when not 0, caps one peer's
  // connections further (the peers share them by the fair share's rule).
  ServerBudget(size_t max_connections, size_t max_handlers, size_t max_address_handlers = 0,
               size_t max_peer_connections = 0, size_t reserve = 0);
  ServerBudget(const ServerBudget&) = delete;
  ServerBudget& operator=(const ServerBudget&) = delete;

  // False when the cap is reached; otherwise the caller owns a unit until it
  // releases it.
  bool TryAcquireConnection();
  void ReleaseConnection();
  bool TryAcquireHandler();
  void ReleaseHandler();
  // Takes back a unit its task lent out (released) while it waited for
  // work that did not come; may pass the cap by the units lent.
  void RetakeHandler();
  // A handler unit of the process and one of the fair share of `address` (see AddressOf and
  // budgets.h), so that addresses, however many connections they open, leave the others
  // their handlers, and one alone may use them all but the reserve. False, taking nothing,
  // when either is used up.
  //
  // A refused address whose request finds the places held by others' long holds (see LongHold)
  // takes one over instead: the slowest body of the address that holds the most of them, as
  // long as that address holds at least two places more than this one. A request whose body
  // does not come quickly then cannot keep the others out however many addresses renew it.
  bool TryAcquireAddressHandler(uint64_t address);
  void ReleaseAddressHandler(uint64_t address);
  // Registers the handler place `address` took (TryAcquireAddressHandler) as a long hold.
  std::unique_ptr<LongHold> HoldLong(uint64_t address);
  // The hold's request has its body (or ended): its place is no longer reclaimed. False when it
  // was already: the place is another caller's, and nothing is to be released for it.
  bool EndLongHold(LongHold& hold);

  size_t max_connections() const { return max_connections_; }
  size_t max_handlers() const { return max_handlers_; }
  size_t max_address_handlers() const { return max_address_handlers_; }
  size_t connections() const { return connections_.load(std::memory_order_relaxed); }
  size_t handlers() const { return handlers_.load(std::memory_order_relaxed); }
  // The connections by peer, and the idle ones that may be closed for a new one.
  ConnectionShares& shares() { return shares_; }

 private:
  // Addresses are counted in slots by their key: two that share a slot share its cap, which
  // only ever errs on the side of refusing. A slot is one atomic, so that a request's start
  // takes no lock.
  static constexpr size_t kAddressSlots = size_t{1} << 16;

  const size_t max_connections_;
  const size_t max_handlers_;
  const size_t max_address_handlers_;
  const FairShare::Config address_share_;
  ConnectionShares shares_;
  std::atomic<size_t> connections_{0};
  std::atomic<size_t> handlers_{0};
  // The handler units the addresses of each slot hold.
  std::unique_ptr<std::atomic<uint32_t>[]> address_slots_;
  // Slots with a unit held: the addresses that share the handlers now.
  std::atomic<size_t> active_addresses_{0};
  // Addresses refused lately: the others contend for the places.
  RefusalMark refusals_;

  // The long holds of one slot, oldest first.
  struct SlotHolds {
    LongHold* first = nullptr;
    LongHold* last = nullptr;
    size_t count = 0;
  };

  void ReleaseSlot(std::atomic<uint32_t>& slot);
  // Gives `slot` a place taken over from a long hold (see TryAcquireAddressHandler).
  bool ReclaimFor(uint32_t slot);
  void UnlinkLocked(LongHold& hold) ABSL_EXCLUSIVE_LOCKS_REQUIRED(holds_mu_);

  std::mutex holds_mu_;
  absl::flat_hash_map<uint32_t, SlotHolds> long_holds_ ABSL_GUARDED_BY(holds_mu_);
  // The slots with long holds by their count: the largest holder last.
  std::set<std::pair<size_t, uint32_t>> by_holds_ ABSL_GUARDED_BY(holds_mu_);
};

// Default running handler tasks per process: 10,000 agents with two
// long-lived streams each, and room for everything else.
inline constexpr size_t kDefaultMaxHandlers = 24000;

// Client connections the process can hold: the soft RLIMIT_NOFILE less a
// reserve for the stores, clients, files and listeners of the process:
// `reserve` descriptors, or with 0 an eighth of the table (64 to 1024). At
// least 16, and at least half of the table whatever the reserve asks.
size_t DefaultMaxConnections(size_t reserve = 0);

// Raises the soft RLIMIT_NOFILE to the hard limit. Returns the soft limit in
// force afterwards (the old one when raising failed).
size_t RaiseDescriptorLimit();

}  // namespace vornal::budget

#endif  // VORNAL_INTERNAL_BUDGET_SERVER_LIMITS_H_
