#ifndef VORNAL_CMD_API_RESTENDPOINT_TOKENS_H_
#define VORNAL_CMD_API_RESTENDPOINT_TOKENS_H_

// The bearer tokens that the token routes hand out, and the OAuth-style answers of those
// routes.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "nlohmann/json.hpp"
#include "pkg/log/logger.h"

namespace vornal::http {
class ResponseWriter;
}  // namespace vornal::http

namespace vornal::restendpoint {

// The lifetimes of an access token and of its refresh token.
inline constexpr absl::Duration kTokenTTL = absl::Seconds(900);
inline constexpr absl::Duration kRefreshTokenTTL = absl::Seconds(86400);

// The compact HS256 token {"user": user_id, "exp": now + ttl in whole seconds} under `key`.
// Tokens of one user issued in one second with one lifetime are the same text.
absl::StatusOr<std::string> GenerateTokenString(const std::string& user_id, absl::Time now,
                                                absl::Duration ttl, std::string_view key);

// An OAuth error answer: `status`, application/json, {"error": code, "error_description":
// description} plus "\n".
void SendOAuthError(const log::Logger& logger, http::ResponseWriter& writer, std::string_view code,
                    std::string_view description, int status);

// A request body that is one JSON object whose every value is a text; anything else is an
// error naming what could not be decoded.
absl::StatusOr<std::map<std::string, std::string>> DecodeTextMap(const nlohmann::json& body);

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_TOKENS_H_
