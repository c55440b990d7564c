#ifndef VORNAL_CMD_API_STORAGE_MONGO_CLIENT_POOL_H_
#define VORNAL_CMD_API_STORAGE_MONGO_CLIENT_POOL_H_

#include <bson/bson.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/mongo/error.h"
#include "internal/sched/condition.h"

typedef struct _mongoc_client_pool_t mongoc_client_pool_t;
typedef struct _mongoc_client_t mongoc_client_t;

namespace vornal::mongo {

class ClientPool;
class CommandMonitor;

// One client checked out of a ClientPool, returned to it on destruction. Move-only.
// A client serves one thread at a time: keep it on the task that checked it out.
class ScopedClient {
 public:
  ScopedClient() = default;
  ScopedClient(ScopedClient&& other) noexcept;
  ScopedClient& operator=(ScopedClient&& other) noexcept;
  ScopedClient(const ScopedClient&) = delete;
  ScopedClient& operator=(const ScopedClient&) = delete;
  ~ScopedClient();

  mongoc_client_t* get() const { return client_; }

 private:
  friend class ClientPool;
  ScopedClient(const ClientPool* pool, mongoc_client_t* client, std::string user)
      : pool_(pool), client_(client), user_(std::move(user)) {}

  const ClientPool* pool_ = nullptr;
  mongoc_client_t* client_ = nullptr;
  // Whose share the client counts against; empty for the server's own work.
  std::string user_;
};

// Owns the libmongoc client pool of one connection URL. Every connection option comes from the
// URL text (pool size, time-outs, TLS, replica set, authentication source). The one option the
// pool adds is a bound on the wait for a free client (waitQueueTimeoutMS, kDefaultCheckoutWaitMs
// when the URL gives none): without it a burst that checks out every client waits forever.
// Connections are opened lazily, on the first command.
//
// A task holds at most one client at a time: an operation that needs a second one while it
// holds the first (say, a cursor still open) can wait for clients that only its peers' waits
// would release.
//
// Each user has a share of the pool: the clients checked out for one user (the running task's
// caller, sched::CurrentCaller, which the credential gates set for a request's work) are at most
// a quarter of the URL's maxPoolSize (100 by default), at least one, so that one user's calls,
// however many, leave the rest of the pool to everyone else. The server's own work (no caller)
// draws on the whole pool. A user below its share takes the next free client ahead of the
// callers that wait past theirs.
//
// Thread-safety: Acquire() may be called from any thread or fiber. While every client of the
// pool (or of the caller's share) is checked out it waits, for at most the checkout wait: on a
// fiber it parks, holding no thread, and a plain thread blocks.
class ClientPool {
 public:
  // `monitor` (may be null) gets every finished command; REQUIRES it outlives the pool.
  // InvalidArgument when libmongoc refuses the URL (its text scrubbed of credentials).
  static absl::StatusOr<std::unique_ptr<ClientPool>> Create(std::string_view url,
                                                            CommandMonitor* monitor);
  ~ClientPool();
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  static constexpr std::int32_t kDefaultCheckoutWaitMs = 30'000;
  // The driver's maxPoolSize when the URL gives none.
  static constexpr std::int32_t kDefaultMaxPoolSize = 100;

  // Unavailable when no client became free within the checkout wait. With a caller (see
  // sched::CurrentCaller) the client counts against that user's share until it is returned.
  absl::StatusOr<ScopedClient> Acquire() const;

  // Driver errors of this pool as statuses, with this URL's password removed as well.
  absl::Status ToStatus(const bson_error_t& error) const {
    return StatusFromError(error, scrubber_);
  }
  const CredentialScrubber& scrubber() const { return scrubber_; }
  // The longest Acquire() waits: the URL's waitQueueTimeoutMS, else kDefaultCheckoutWaitMs.
  std::int32_t checkout_wait_ms() const { return checkout_wait_ms_; }
  // The most clients one user holds at once.
  std::int32_t user_share() const { return user_share_; }

 private:
  friend class ScopedClient;
  ClientPool(mongoc_client_pool_t* pool, CredentialScrubber scrubber, std::int32_t checkout_wait_ms,
             std::int32_t max_pool_size);

  // Takes `client` back from `user` and wakes the waiters.
  void Return(mongoc_client_t* client, const std::string& user) const;

  mongoc_client_pool_t* const pool_;
  const CredentialScrubber scrubber_;
  const std::int32_t checkout_wait_ms_;
  const std::int32_t user_share_;
  mutable std::mutex mutex_;
  // Notified whenever a client comes back.
  mutable sched::Condition returned_;
  // Counts the returns, so that a waiter tells a return from a spurious wake-up.
  mutable std::uint64_t returns_ ABSL_GUARDED_BY(mutex_) = 0;
  // Clients checked out per user; users holding none are left out.
  mutable std::map<std::string, std::int32_t, std::less<>> held_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_CLIENT_POOL_H_
