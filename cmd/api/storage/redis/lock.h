#ifndef VORNAL_CMD_API_STORAGE_REDIS_LOCK_H_
#define VORNAL_CMD_API_STORAGE_REDIS_LOCK_H_

#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace vornal::redis {

class Client;

// A lock shared by every server process on one Redis server: the key holds a random token of
// its holder (SET NX PX) and lapses by itself after its lifetime, so a holder that disappears
// blocks the others for at most that long. Release deletes the key only while it still holds
// the holder's own token (one script, compare and delete), so a holder whose lock lapsed never
// removes the lock that the next holder took.
//
//   ASSIGN_OR_RETURN(RedisLock lock, RedisLock::Acquire(client, key, absl::Seconds(15),
//                                                       absl::Seconds(1), absl::Seconds(15)));
//   ...  // released when `lock` goes out of scope
//
// Thread-safety: one holder object is used by one task; the client is shared.
class RedisLock {
 public:
  // Tries to take `key` for `lifetime`, again every `retry` while another holds it, and gives
  // up once `give_up` has passed since the first attempt with the key still held by another:
  // Unavailable "lock <key> is held by another holder". Redis failures are returned as they are.
  static absl::StatusOr<RedisLock> Acquire(Client& client, std::string key, absl::Duration lifetime,
                                           absl::Duration retry, absl::Duration give_up);
  // One attempt to take `key` for `lifetime`: nullopt while another holds it. For callers that
  // wait between attempts in their own way (a fiber parks on a timer rather than sleeping).
  static absl::StatusOr<std::optional<RedisLock>> TryAcquire(Client& client, std::string key,
                                                             absl::Duration lifetime);

  RedisLock(RedisLock&& other) noexcept;
  RedisLock& operator=(RedisLock&& other) noexcept;
  RedisLock(const RedisLock&) = delete;
  RedisLock& operator=(const RedisLock&) = delete;
  // Releases the lock when it is still held; a failure is logged.
  ~RedisLock();

  // Deletes the key when it still holds this holder's token. Whether it did is no error: a
  // lapsed lock is released already. Once called, the destructor does nothing.
  absl::Status Release();

  const std::string& key() const { return key_; }

 private:
  RedisLock(Client& client, std::string key, std::string token);

  Client* client_;
  std::string key_;
  // Empty once released (or moved from).
  std::string token_;
};

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_LOCK_H_
