#ifndef VORNAL_CMD_API_STORAGE_MONGO_CLIENT_POOL_H_
#define VORNAL_CMD_API_STORAGE_MONGO_CLIENT_POOL_H_

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/mongo/error.h"
#include "internal/budget/fair_share.h"
#include "internal/budget/holder.h"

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
  ScopedClient(const ClientPool* pool, mongoc_client_t* client, budget::HolderId holder)
      : pool_(pool), client_(client), holder_(holder) {}

  const ClientPool* pool_ = nullptr;
  mongoc_client_t* client_ = nullptr;
  // Whose share the client counts against.
  budget::HolderId holder_ = budget::kServerHolder;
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
// The pool's clients are shared by the rule of budget::FairShare, the holder being the running
// task's account (budget::CurrentHolder: the caller the credential gates set for a request's
// work; the server's own work, credential checks included, is a holder of its own). A holder
// alone may check out every client but the reserve (an eighth of maxPoolSize, at least one
// once the pool has two); while others wait it is granted clients only up to its fair part;
// the reserve serves holders that hold one client at most, so that an API-key check or a newcomer
// finds a client at once however the others load the pool; a returned client goes to the waiter
// that holds fewest, which alone is woken.
//
// Thread-safety: Acquire() may be called from any thread or fiber. While no client is granted
// it waits, for at most the checkout wait: on a fiber it parks, holding no thread, and a plain
// thread blocks.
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

  // Unavailable when no client was granted within the checkout wait. The client counts for the
  // running task's holder until it is returned.
  absl::StatusOr<ScopedClient> Acquire() const;

  // Driver errors of this pool as statuses, with this URL's password removed as well.
  absl::Status ToStatus(const bson_error_t& error) const {
    return StatusFromError(error, scrubber_);
  }
  const CredentialScrubber& scrubber() const { return scrubber_; }
  // The longest Acquire() waits: the URL's waitQueueTimeoutMS, else kDefaultCheckoutWaitMs.
  std::int32_t checkout_wait_ms() const { return checkout_wait_ms_; }

 private:
  friend class ScopedClient;
  ClientPool(mongoc_client_pool_t* pool, CredentialScrubber scrubber, std::int32_t checkout_wait_ms,
             std::int32_t max_pool_size);

  // Takes `client` back from `holder` and grants it to the next waiter.
  void Return(mongoc_client_t* client, budget::HolderId holder) const;

  mongoc_client_pool_t* const pool_;
  const CredentialScrubber scrubber_;
  const std::int32_t checkout_wait_ms_;
  // One unit a client: a holder checks a client out of the driver's pool only once granted, so
  // the driver's pool never runs dry under it.
  mutable budget::FairShare share_;
};

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_CLIENT_POOL_H_
