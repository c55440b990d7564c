#ifndef VORNAL_CMD_API_STORAGE_MONGO_CLIENT_POOL_H_
#define VORNAL_CMD_API_STORAGE_MONGO_CLIENT_POOL_H_

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/mongo/error.h"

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
  ScopedClient(mongoc_client_pool_t* pool, mongoc_client_t* client)
      : pool_(pool), client_(client) {}

  mongoc_client_pool_t* pool_ = nullptr;
  mongoc_client_t* client_ = nullptr;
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
// Thread-safety: Acquire() may be called from any thread; it blocks while every client of the
// pool (the URL's maxPoolSize, 100 by default) is checked out, for at most the checkout wait.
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

  // Unavailable when no client became free within the checkout wait.
  absl::StatusOr<ScopedClient> Acquire() const;

  // Driver errors of this pool as statuses, with this URL's password removed as well.
  absl::Status ToStatus(const bson_error_t& error) const {
    return StatusFromError(error, scrubber_);
  }
  const CredentialScrubber& scrubber() const { return scrubber_; }
  // The longest Acquire() waits: the URL's waitQueueTimeoutMS, else kDefaultCheckoutWaitMs.
  std::int32_t checkout_wait_ms() const { return checkout_wait_ms_; }

 private:
  ClientPool(mongoc_client_pool_t* pool, CredentialScrubber scrubber, std::int32_t checkout_wait_ms)
      : pool_(pool), scrubber_(std::move(scrubber)), checkout_wait_ms_(checkout_wait_ms) {}

  mongoc_client_pool_t* const pool_;
  const CredentialScrubber scrubber_;
  const std::int32_t checkout_wait_ms_;
};

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_CLIENT_POOL_H_
