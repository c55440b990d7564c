/*
 * Records issued tokens as expiring Redis keys and answers whether a given token still has its
 * record. Writing and looking up build the key through the same digest function, so a token is
 * found only when asked for byte for byte and under its own kind. The two blocking look-ups share
 * one helper, while the look-up for an event loop sends its command separately and hands the
 * outcome to a callback.
 */
#include "cmd/api/storage/redis/stores/redis_tokens_dao.h"

#include <optional>

#include "cmd/api/storage/redis/key_for_model.h"
#include "pkg/log/log.h"
#include "pkg/util/sha256.h"

namespace vornal::redis {
namespace {

// The kind is part of the key, so a refresh token presented as an access token finds no record.
constexpr std::string_view kAccessKind = "token";
constexpr std::string_view kRefreshKind = "refreshtoken";

// The key of a token of `kind`: the token's digest, never its text.
std::string TokenKey(std::string_view kind, std::string_view token) {
  absl::StatusOr<std::string> digest = util::Sha256Hex(token);
  // Only a broken crypto library gets here; no token may be recorded under a wrong key.
  if (!digest.ok()) log::Fatal("Failed computing SHA-256 digest");
  return KeyForModel(kind, *digest);
}

}  // namespace

RedisTokensDAO::RedisTokensDAO(Client& client) : client_(client), loop_commands_(client) {}

absl::Status RedisTokensDAO::CreateTokenAndRefreshToken(const std::string& token,
                                                        const std::string& refresh_token,
                                                        absl::Duration token_ttl,
                                                        absl::Duration refresh_token_ttl) {
  if (token_ttl <= absl::ZeroDuration() || refresh_token_ttl <= absl::ZeroDuration()) {
    return absl::InvalidArgumentError("A token lifetime must be more than zero");
  }
  Pipeline pipeline = client_.NewPipeline();
  // SET replaces both the value and the expiry, so storing the same token again starts its
  // lifetime afresh.
  pipeline.Set(TokenKey(kAccessKind, token), "1", token_ttl)
      .Set(TokenKey(kRefreshKind, refresh_token), "1", refresh_token_ttl);
  if (absl::Status status = pipeline.Exec().status(); !status.ok()) {
    log::Error("Failed storing tokens", {{"error", status}});
    return status;
  }
  return absl::OkStatus();
}

absl::StatusOr<bool> RedisTokensDAO::TokenExists(const std::string& token) {
  return Exists(kAccessKind, token, "Failed finding token");
}

bool RedisTokensDAO::TokenExistsOnLoop(boost::asio::io_context& io, const std::string& token,
                                       ExistsCallback done) {
  const std::string key = TokenKey(kAccessKind, token);
  // These views point into `key`, a local that ends with this function, so they must not be used
  // once Send has returned.
  const std::string_view args[] = {"GET", key};
  return loop_commands_.Send(io, args,
                             [done = std::move(done)](absl::StatusOr<Reply> reply) mutable {
                               if (!reply.ok()) {
                                 std::move(done)(reply.status());
                               } else if (reply->is_error()) {
                                 // An error reply is not nil, so without this branch it would be
                                 // answered as an existing token.
                                 std::move(done)(reply->ToStatus());
                               } else {
                                 std::move(done)(!reply->is_nil());
                               }
                             });
}

absl::StatusOr<bool> RedisTokensDAO::RefreshTokenExists(const std::string& refresh_token) {
  return Exists(kRefreshKind, refresh_token, "Failed finding refresh token");
}

absl::StatusOr<bool> RedisTokensDAO::Exists(std::string_view kind, const std::string& token,
                                            std::string_view failure) {
  absl::StatusOr<std::optional<std::string>> value = client_.Get(TokenKey(kind, token));
  if (!value.ok()) {
    log::Error(failure, {{"error", value.status()}});
    return value.status();
  }
  // A missing key arrives as an empty optional inside an ok status, which is how absence stays
  // apart from failure. The stored "1" is not looked at.
  return value->has_value();
}

std::unique_ptr<RedisTokensDAO> NewTokensDAO(Client& client) {
  return std::make_unique<RedisTokensDAO>(client);
}

}  // namespace vornal::redis
