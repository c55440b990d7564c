#ifndef VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_TOKENS_DAO_H_
#define VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_TOKENS_DAO_H_

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "cmd/api/storage/dao/tokens_dao.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/loop_commands.h"

namespace vornal::redis {

// The issued bearer tokens, in Redis for exactly their lifetimes: m:token:<digest> for an
// access token and m:refreshtoken:<digest> for a refresh token, value "1", where the digest
// is the SHA-256 of the token's text in lower-case hexadecimal. A token's text is never
// stored. A record counts by its existence alone.
//
// Every Redis failure is logged and returned; a failed look-up answers the error, never a
// plain "absent". Thread-safety: no state of its own; shared by every task. REQUIRES: `client`
// outlives it.
class RedisTokensDAO : public dao::TokensDAO {
 public:
  explicit RedisTokensDAO(Client& client);

  // Both records on one pipeline (a batch: after a failure one of them may exist alone, and
  // it expires with its lifetime). InvalidArgument, and nothing stored, for a lifetime that
  // is not more than zero: Redis would keep such a record for ever.
  absl::Status CreateTokenAndRefreshToken(const std::string& token,
                                          const std::string& refresh_token,
                                          absl::Duration token_ttl,
                                          absl::Duration refresh_token_ttl) override;
  absl::StatusOr<bool> RefreshTokenExists(const std::string& refresh_token) override;
  absl::StatusOr<bool> TokenExists(const std::string& token) override;
  // On the loop's own Redis connection (see LoopCommands).
  bool TokenExistsOnLoop(boost::asio::io_context& io, const std::string& token,
                         ExistsCallback done) override;

 private:
  absl::StatusOr<bool> Exists(std::string_view kind, const std::string& token,
                              std::string_view failure);

  Client& client_;
  const LoopCommands loop_commands_;
};

std::unique_ptr<RedisTokensDAO> NewTokensDAO(Client& client);

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_TOKENS_DAO_H_
