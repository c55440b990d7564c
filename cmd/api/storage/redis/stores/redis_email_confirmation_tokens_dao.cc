/*
 * Keeps confirmation tokens in Redis as one string entry each, with the user identifier as the
 * value and the token's lifetime as the entry's expiry. Create, Find and Consume reach an entry
 * through the same ConfirmTokenKey, so a change to that derivation would orphan the tokens already
 * handed out. Find leaves the entry in place, while Consume reads and deletes it. Both turn a nil
 * reply into dao::ErrNotFound, so an unknown, an expired and an already consumed token look alike
 * to the caller.
 */
#include "cmd/api/storage/redis/stores/redis_email_confirmation_tokens_dao.h"

#include <openssl/evp.h>

#include <optional>
#include <string_view>

#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/redis/key_for_model.h"
#include "pkg/log/log.h"

namespace vornal::redis {
namespace {

constexpr std::string_view kConfirmTokenKind = "emailconfirmtoken";

// The key of a confirmation token: the SHA-256 of its text in lower-case hexadecimal.
std::string ConfirmTokenKey(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    // Only a broken crypto library gets here; no token may be recorded under a wrong key.
    log::Fatal("Failed computing SHA-256 digest");
  }
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  // Each byte gives two digits, high half first: 0x3f is appended as '3' and then 'f', so the
  // 32-byte digest becomes 64 characters.
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHexDigits[digest[i] >> 4]);
    hex.push_back(kHexDigits[digest[i] & 0xf]);
  }
  return KeyForModel(kConfirmTokenKind, hex);
}

}  // namespace

RedisEmailConfirmationTokensDAO::RedisEmailConfirmationTokensDAO(Client& client)
    : client_(client) {}

absl::Status RedisEmailConfirmationTokensDAO::Create(const std::string& token,
                                                     const std::string& user_id,
                                                     absl::Duration ttl) {
  // Checked before Redis is reached, so a refused lifetime leaves an existing entry for the same
  // token untouched.
  if (ttl <= absl::ZeroDuration()) {
    return absl::InvalidArgumentError("A token lifetime must be more than zero");
  }
  if (absl::Status status = client_.Set(ConfirmTokenKey(token), user_id, ttl); !status.ok()) {
    log::Error("Failed storing email confirmation token", {{"error", status}});
    return status;
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> RedisEmailConfirmationTokensDAO::Consume(const std::string& token) {
  const std::string key = ConfirmTokenKey(token);
  // With a GET followed by a DEL, two concurrent callers could both read the user before either
  // removed the key.
  absl::StatusOr<Reply> reply = client_.Do({"GETDEL", key});
  if (!reply.ok()) {
    log::Error("Failed consuming email confirmation token", {{"error", reply.status()}});
    return reply.status();
  }
  if (reply->is_nil()) return dao::ErrNotFound();
  if (reply->type() != Reply::Type::kString) {
    const absl::Status status = absl::InternalError("GETDEL answered no text");
    log::Error("Failed consuming email confirmation token", {{"error", status}});
    return status;
  }
  return reply->text();
}

absl::StatusOr<std::string> RedisEmailConfirmationTokensDAO::Find(const std::string& token) {
  absl::StatusOr<Reply> reply = client_.Do({"GET", ConfirmTokenKey(token)});
  if (!reply.ok()) {
    log::Error("Failed reading email confirmation token", {{"error", reply.status()}});
    return reply.status();
  }
  if (reply->is_nil()) return dao::ErrNotFound();
  if (reply->type() != Reply::Type::kString) {
    const absl::Status status = absl::InternalError("GET answered no text");
    log::Error("Failed reading email confirmation token", {{"error", status}});
    return status;
  }
  return reply->text();
}

std::unique_ptr<RedisEmailConfirmationTokensDAO> NewEmailConfirmationTokensDAO(Client& client) {
  return std::make_unique<RedisEmailConfirmationTokensDAO>(client);
}

}  // namespace vornal::redis
