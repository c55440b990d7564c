#ifndef VORNAL_INTERNAL_BUDGET_CONNECTION_SHARES_H_
#define VORNAL_INTERNAL_BUDGET_CONNECTION_SHARES_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "absl/base/thread_annotations.h"
#include "internal/budget/fair_share.h"

namespace vornal::budget {

// A connection as the shares see it: something the server may close to make room. The HTTP
// core's connections are the only kind; the shares hold them weakly and never call them.
class IdleConnection {
 public:
  virtual ~IdleConnection() = default;
};

// The client connections of a process by peer (PeerShareKey: an IPv4 address, an IPv6 /64),
// and which of them wait idle for their next request: an HTTP/1.1 keep-alive connection
// between requests, an HTTP/2 connection without an open stream. The peers share the
// connections by the fair share's rule; the idle ones are what the server closes, oldest
// first, to make room for a new connection when a peer or the whole process is at its cap.
//
// Thread safety: every method may be called from any thread.
class ConnectionShares {
 public:
  // The peers share `capacity` connections by the fair share's rule (budgets.h); `per_peer`,
  // when not 0, caps one peer further.
  ConnectionShares(size_t capacity, size_t per_peer);
  ConnectionShares(const ConnectionShares&) = delete;
  ConnectionShares& operator=(const ConnectionShares&) = delete;

  // Counts a connection of `peer`; false, counting nothing, when it holds its share already.
  bool TryAdd(const std::string& peer);
  // Counts a connection of `peer` past its share: one that replaces a connection being closed.
  void Add(const std::string& peer);
  void Remove(const std::string& peer);

  // `connection` of `peer` turned idle; the ticket (never 0) takes it off again.
  uint64_t AddIdle(const std::string& peer, std::weak_ptr<IdleConnection> connection);
  // A no-op for a ticket already taken.
  void RemoveIdle(uint64_t ticket);
  // Takes the connection idle for the longest, of `peer` when not null, off the idle list;
  // null when there is none.
  std::shared_ptr<IdleConnection> TakeOldestIdle(const std::string* peer);

  size_t per_peer() const { return per_peer_; }
  // What `peer` may hold now: its fair part of the connections.
  size_t FairPartOf(const std::string& peer) const;
  size_t ConnectionsOf(const std::string& peer) const;

 private:
  struct Peer {
    size_t open = 0;
    std::set<uint64_t> idle;
  };
  struct Idle {
    std::string peer;
    std::weak_ptr<IdleConnection> connection;
  };

  void Forget(std::unordered_map<std::string, Peer>::iterator it)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  const FairShare::Config share_;
  const size_t per_peer_;
  size_t open_ ABSL_GUARDED_BY(mutex_) = 0;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Peer> peers_ ABSL_GUARDED_BY(mutex_);
  // By ticket, which grows: the first is the oldest.
  std::map<uint64_t, Idle> idle_ ABSL_GUARDED_BY(mutex_);
  uint64_t next_ticket_ ABSL_GUARDED_BY(mutex_) = 1;
  // Peers refused lately: the others contend for the connections.
  RefusalMark refusals_;
};

}  // namespace vornal::budget

#endif  // VORNAL_INTERNAL_BUDGET_CONNECTION_SHARES_H_
