#ifndef VORNAL_CMD_API_STORAGE_REDIS_CONNECTION_POOL_H_
#define VORNAL_CMD_API_STORAGE_REDIS_CONNECTION_POOL_H_

#include <memory>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "cmd/api/storage/redis/connection.h"
#include "cmd/api/storage/redis/connector.h"

namespace vornal::redis {

// Connections for commands and pipelines, made on demand up to `max_size` open at once and
// kept for reuse. A connection that broke is dropped on its return; an idle one that the
// server has closed in the meantime (restart, time-out, CLIENT KILL) is dropped when next
// taken, and another is used or made in its place, so callers reconnect without noticing.
//
// Thread-safety: every method may be called from any thread. Connecting happens outside the
// lock. Owns its connections; `connector` must outlive the pool.
class ConnectionPool {
 public:
  // A connection taken from the pool, given back when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

   private:
    friend class ConnectionPool;
    Lease(ConnectionPool* pool, std::unique_ptr<Connection> connection);

    ConnectionPool* pool_;
    std::unique_ptr<Connection> connection_;
  };

  ConnectionPool(const Connector& connector, int max_size, absl::Duration wait_timeout);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection, else a new one while fewer than `max_size` are open, else waits up to
  // the wait time-out for one to come back (Unavailable when none does). A failed connect
  // returns its error.
  absl::StatusOr<Lease> Acquire();

 private:
  void Release(std::unique_ptr<Connection> connection);

  const Connector& connector_;
  const int max_size_;
  const absl::Duration wait_timeout_;

  absl::Mutex mu_;
  absl::CondVar returned_;
  // Most recently returned last.
  std::vector<std::unique_ptr<Connection>> idle_ ABSL_GUARDED_BY(mu_);
  // Idle, leased and being connected.
  int open_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_CONNECTION_POOL_H_
