#ifndef VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_EMAIL_CONFIRMATION_TOKENS_DAO_H_
#define VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_EMAIL_CONFIRMATION_TOKENS_DAO_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "cmd/api/storage/dao/email_confirmation_tokens_dao.h"
#include "cmd/api/storage/redis/client.h"

namespace vornal::redis {

// The e-mail confirmation tokens, in Redis for exactly their lifetimes: the key
// m:emailconfirmtoken:<digest>, where the digest is the SHA-256 of the token's text in
// lower-case hexadecimal, holds the account identifier. A token's text is never stored, so a
// reader of Redis cannot confirm anyone's address. Consume is one GETDEL.
//
// Every Redis failure is logged (without the token) and returned. Thread-safety: no state of
// its own; shared by every task. REQUIRES: `client` outlives it.
class RedisEmailConfirmationTokensDAO : public dao::EmailConfirmationTokensDAO {
 public:
  explicit RedisEmailConfirmationTokensDAO(Client& client);

  absl::Status Create(const std::string& token, const std::string& user_id,
                      absl::Duration ttl) override;
  absl::StatusOr<std::string> Consume(const std::string& token) override;
  absl::StatusOr<std::string> Find(const std::string& token) override;

 private:
  Client& client_;
};

std::unique_ptr<RedisEmailConfirmationTokensDAO> NewEmailConfirmationTokensDAO(Client& client);

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_EMAIL_CONFIRMATION_TOKENS_DAO_H_
