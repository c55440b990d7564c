/*
 * Counts open connections per peer and admits new ones by the fair share rule, with a second index
 * of idle connections ordered by ticket. An idle connection stays counted as open: taking it off
 * the idle index frees no place until Remove is called for its peer. One mutex guards both maps,
 * which must agree, since a ticket sits in the index and in its peer's set.
 */
#include "internal/budget/connection_shares.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace vornal::budget {

// The per-peer cap falls back on the shaped capacity, so share_ must stay declared before
// per_peer_.
ConnectionShares::ConnectionShares(size_t capacity, size_t per_peer)
    : share_(FairShare::Shaped(capacity, 0, FairShare::Newcomer::kQuarter)),
      per_peer_(per_peer == 0 ? share_.capacity : per_peer) {}

bool ConnectionShares::TryAdd(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, added] = peers_.try_emplace(peer);
  Peer& entry = it->second;
  // Nobody waits for a connection (past its share a peer's newest is closed): the peers refused
  // lately stand for the demand, and while there are some every other peer contends.
  const size_t active = peers_.size();
  const uint64_t holder = std::hash<std::string>()(peer);
  const size_t contending = refusals_.OthersRefused(holder) ? active - 1 : 0;
  // Add can push the total past capacity, so it is clamped to leave one unit: at the limit the
  // reserve rule decides. With capacity 800 (reserve 100, bound 25), a peer holding 24 still gets
  // in when 800 are open.
  if (entry.open >= per_peer_ || !FairGrants(share_, std::min(open_, share_.capacity - 1),
                                             entry.open, 1, active, contending)) {
    refusals_.Refused(holder);
    // Drops the entry try_emplace just made for a newcomer; left behind, it would count as active
    // and shrink the others' part.
    Forget(it);
    return false;
  }
  ++entry.open;
  ++open_;
  return true;
}

void ConnectionShares::Add(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++peers_[peer].open;
  ++open_;
}

size_t ConnectionShares::FairPartOf(const std::string& peer) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unknown peer counts as one more without being inserted.
  const size_t active = peers_.size() + (peers_.contains(peer) ? 0 : 1);
  return std::min(per_peer_, budget::FairPartOf(share_, active));
}

void ConnectionShares::Remove(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  if (it->second.open > 0) {
    --it->second.open;
    --open_;
  }
  Forget(it);
}

// May invalidate `it`, so callers use it last.
void ConnectionShares::Forget(std::unordered_map<std::string, Peer>::iterator it) {
  if (it->second.open == 0 && it->second.idle.empty()) peers_.erase(it);
}

uint64_t ConnectionShares::AddIdle(const std::string& peer,
                                   std::weak_ptr<IdleConnection> connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t ticket = next_ticket_++;
  idle_.emplace(ticket, Idle{peer, std::move(connection)});
  peers_[peer].idle.insert(ticket);
  return ticket;
}

void ConnectionShares::RemoveIdle(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = idle_.find(ticket);
  if (it == idle_.end()) return;
  auto peer = peers_.find(it->second.peer);
  if (peer != peers_.end()) {
    peer->second.idle.erase(ticket);
    Forget(peer);
  }
  idle_.erase(it);
}

std::shared_ptr<IdleConnection> ConnectionShares::TakeOldestIdle(const std::string* peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (true) {
    std::map<uint64_t, Idle>::iterator it;
    if (peer == nullptr) {
      it = idle_.begin();
    } else {
      auto entry = peers_.find(*peer);
      if (entry == peers_.end() || entry->second.idle.empty()) return nullptr;
      it = idle_.find(*entry->second.idle.begin());
    }
    if (it == idle_.end()) return nullptr;
    std::shared_ptr<IdleConnection> connection = it->second.connection.lock();
    auto owner = peers_.find(it->second.peer);
    if (owner != peers_.end()) {
      owner->second.idle.erase(it->first);
      Forget(owner);
    }
    // Expired entries are erased too, so each pass shortens the index and the loop ends.
    idle_.erase(it);
    // One that is being destroyed leaves on its own; the next is taken.
    if (connection) return connection;
  }
}

size_t ConnectionShares::ConnectionsOf(const std::string& peer) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.open;
}

}  // namespace vornal::budget
