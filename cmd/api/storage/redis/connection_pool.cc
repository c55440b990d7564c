/*
 * Lends connections through leases and counts the open ones. Acquire reserves a slot in open_
 * under the lock, then checks or connects outside it; the lease's destructor passes the connection
 * to Release, which keeps or closes it and wakes one waiter. A path that discards a connection
 * must also lower open_, or the pool loses that slot for good.
 */
#include "cmd/api/storage/redis/connection_pool.h"

#include <utility>

#include "absl/strings/str_cat.h"

namespace vornal::redis {

ConnectionPool::Lease::Lease(ConnectionPool* pool, std::unique_ptr<Connection> connection)
    : pool_(pool), connection_(std::move(connection)) {}

// Moving leaves the other lease's connection_ null, so only one destructor returns the connection.
ConnectionPool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), connection_(std::move(other.connection_)) {}

ConnectionPool::Lease::~Lease() {
  if (connection_ != nullptr) pool_->Release(std::move(connection_));
}

ConnectionPool::ConnectionPool(const Connector& connector, int max_size,
                               absl::Duration wait_timeout)
    : connector_(connector), max_size_(max_size), wait_timeout_(wait_timeout) {}

absl::StatusOr<ConnectionPool::Lease> ConnectionPool::Acquire() {
  const absl::Time deadline = absl::Now() + wait_timeout_;
  while (true) {
    std::unique_ptr<Connection> idle;
    {
      absl::MutexLock lock(&mu_);
      while (idle_.empty() && open_ >= max_size_) {
        // True means the deadline passed; the condition is tested again because a connection may
        // have come back at that same moment.
        if (returned_.WaitWithDeadline(&mu_, deadline) && idle_.empty() && open_ >= max_size_) {
          return absl::UnavailableError(absl::StrCat("all ", max_size_,
                                                     " Redis connections stayed busy for ",
                                                     absl::FormatDuration(wait_timeout_)));
        }
      }
      if (idle_.empty()) {
        // Counted before connecting, so that concurrent callers cannot together exceed max_size_.
        ++open_;
      } else {
        idle = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (idle != nullptr) {
      if (idle->IdleAndUsable()) return Lease(this, std::move(idle));
      idle.reset();
      absl::MutexLock lock(&mu_);
      --open_;
      continue;
    }
    absl::StatusOr<std::unique_ptr<Connection>> made = connector_.Connect();
    if (!made.ok()) {
      absl::MutexLock lock(&mu_);
      --open_;
      returned_.Signal();
      return made.status();
    }
    return Lease(this, *std::move(made));
  }
}

void ConnectionPool::Release(std::unique_ptr<Connection> connection) {
  const bool keep = !connection->broken();
  if (!keep) connection.reset();  // closed outside the lock
  absl::MutexLock lock(&mu_);
  if (keep) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;
  }
  returned_.Signal();
}

}  // namespace vornal::redis
