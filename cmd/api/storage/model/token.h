#ifndef VORNAL_CMD_API_STORAGE_MODEL_TOKEN_H_
#define VORNAL_CMD_API_STORAGE_MODEL_TOKEN_H_

// The claims of the bearer tokens that the token endpoints issue, and their signing and
// verification. Tokens are JSON Web Tokens in compact form; this side signs with HS256 and
// accepts the three HMAC methods (HS256, HS384, HS512) under the token-signing key,
// nothing else. Tokens are never stored as records.

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace vornal::model {

// The claims of an access token. Encoded as {"user": ..., then the registered claims that
// are set, in the order aud, exp, jti, iat, iss, nbf, sub}; a text claim is left out when
// empty, a numeric date (seconds since 1970) when 0.
struct Token {
  std::string user_id;  // "user": the user the token was issued to
  std::string audience;
  std::int64_t expires_at = 0;
  std::string id;
  std::int64_t issued_at = 0;
  std::string issuer;
  std::int64_t not_before = 0;
  std::string subject;
};

// The claims of a refresh token; the same shape as an access token's.
using RefreshToken = Token;

// The compact HS256 token of `claims` under `key`. Fails only for an empty key.
absl::StatusOr<std::string> SignToken(const Token& claims, std::string_view key);

// Verifies `token` under `key` and answers a Token holding only its "user" claim.
// Failures (Unauthenticated): a header naming any method but HS256, HS384 or HS512
// ("Unexpected signing method: <alg>", alg as written, "<nil>" when missing); malformed
// text; a signature that does not match (compared in constant time); an "exp" that has
// passed or an "iat" or "nbf" in the future, each checked when present; claims that are
// not a JSON object, or whose "user" is missing or not a text ("Invalid token claims").
// An empty key verifies nothing.
absl::StatusOr<Token> ParseTokenString(std::string_view token, std::string_view key);
// The same, judging the time claims at `now_unix` (seconds since 1970).
absl::StatusOr<Token> ParseTokenString(std::string_view token, std::string_view key,
                                       std::int64_t now_unix);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_TOKEN_H_
