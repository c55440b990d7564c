/*
 * Holds what the connectors of the identity providers share: the request limits, the building of
 * endpoint URLs and the reading of JSON answers. A token answer passes through AccessTokenOf,
 * which relies on JsonObjectAnswer for the status and the parsing; NumericID and TextMember then
 * pick single members out of a decoded object. Failures come back as statuses that name the step
 * or provider and never quote an answer's body in full.
 */
#include "cmd/api/restendpoint/oauth_connector.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "absl/strings/str_cat.h"

namespace vornal::restendpoint {

// Values are written without quotes or escapes, so the text is for reading and cannot be parsed
// back reliably. It contains the email address.
std::string DescribeIdentity(const ProviderIdentity& identity) {
  return absl::StrCat("{UserID:", identity.user_id, " UserName:", identity.user_name,
                      " PreferredUsername:", identity.preferred_username, " Email:", identity.email,
                      " EmailVerified:", identity.email_verified ? "true" : "false", "}");
}

httpclient::ClientOptions ProviderClientOptions() {
  return httpclient::ClientOptions{.connect_timeout = kProviderConnectTimeout,
                                   .timeout = kProviderTimeout,
                                   .max_response_bytes = kMaxProviderAnswerBytes};
}

namespace oauth_internal {

// `path` has to bring its own leading slash, since none is added: "/sub/" and "/oauth/token" give
// "/sub/oauth/token". A query or user information in `base` is not carried over, and the error
// names `what` instead of quoting `base`.
absl::StatusOr<httpclient::Url> JoinUrl(const std::string& base, const std::string& path,
                                        const std::string& what) {
  absl::StatusOr<httpclient::Url> url = httpclient::Url::Parse(base);
  if (!url.ok()) return absl::InvalidArgumentError(absl::StrCat(what, " is not a valid URL"));
  std::string joined = url->path();
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  url->set_path(absl::StrCat(joined, path));
  url->set_raw_query("");
  url->ClearUser();
  return url;
}

absl::StatusOr<nlohmann::json> JsonObjectAnswer(const absl::StatusOr<httpclient::Response>& answer,
                                                const std::string& what) {
  if (!answer.ok()) {
    return absl::Status(answer.status().code(),
                        absl::StrCat(what, " failed: ", answer.status().message()));
  }
  if (answer->status_code != 200) {
    return absl::UnauthenticatedError(absl::StrCat(what, " answered ", answer->status));
  }
  // With exceptions turned off, malformed text gives a discarded value, which is no object either,
  // so the one check below covers it along with arrays and plain values.
  nlohmann::json decoded = nlohmann::json::parse(answer->body, nullptr, false);
  if (!decoded.is_object()) {
    return absl::InternalError(absl::StrCat(what, " answered something that is no JSON object"));
  }
  return decoded;
}

absl::StatusOr<std::string> AccessTokenOf(const absl::StatusOr<httpclient::Response>& answer,
                                          const std::string& provider) {
  const std::string what = absl::StrCat(provider, "'s token exchange");
  // Looked at before JsonObjectAnswer, which would reduce the refusal to its status line. Without
  // an "error" text the answer falls through and gets that general error.
  if (answer.ok() && answer->status_code != 200) {
    // The error code is the provider's fixed vocabulary; its description is left out, as a
    // provider may quote what it was sent.
    nlohmann::json decoded = nlohmann::json::parse(answer->body, nullptr, false);
    const std::string code = decoded.is_object() ? TextMember(decoded, "error") : "";
    if (!code.empty()) {
      return absl::UnauthenticatedError(absl::StrCat(provider, " refused the code: ", code));
    }
  }
  absl::StatusOr<nlohmann::json> decoded = JsonObjectAnswer(answer, what);
  if (!decoded.ok()) return decoded.status();
  // A refusal can also come with status 200, as GitHub sends it, so a decoded object is not yet a
  // success.
  if (const std::string code = TextMember(*decoded, "error"); !code.empty()) {
    return absl::UnauthenticatedError(absl::StrCat(provider, " refused the code: ", code));
  }
  std::string token = TextMember(*decoded, "access_token");
  if (token.empty()) {
    return absl::InternalError(absl::StrCat(what, " answered no access token"));
  }
  return token;
}

absl::StatusOr<std::string> NumericID(const nlohmann::json& object, const std::string& name,
                                      const std::string& what) {
  auto it = object.find(std::string(name));
  if (it != object.end()) {
    // Comes first because identifiers above the int64_t range fit only here. Zero fails both
    // tests, and 42.0 or "42" is no integer, so each of them ends in the error.
    if (it->is_number_unsigned() && it->get<uint64_t>() > 0) {
      return absl::StrCat(it->get<uint64_t>());
    }
    if (it->is_number_integer() && it->get<int64_t>() > 0) return absl::StrCat(it->get<int64_t>());
  }
  return absl::InternalError(absl::StrCat(what, " carries no numeric \"", name, "\""));
}

// The type is checked first because get would throw on a number or null. Callers cannot tell a
// missing member from an empty text, and AccessTokenOf treats both as missing.
std::string TextMember(const nlohmann::json& object, const std::string& name) {
  auto it = object.find(std::string(name));
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace oauth_internal
}  // namespace vornal::restendpoint
