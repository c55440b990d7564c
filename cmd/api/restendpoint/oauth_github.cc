#include "cmd/api/restendpoint/oauth_github.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "nlohmann/json.hpp"
#include "pkg/httpclient/form_values.h"

namespace vornal::restendpoint {
namespace {

using oauth_internal::JsonObjectAnswer;
using oauth_internal::TextMember;

// GitHub's API refuses requests without a User-Agent.
constexpr char kUserAgent[] = "vornal-api";

}  // namespace

GitHubConnector::GitHubConnector(std::string client_id, std::string client_secret,
                                 std::string redirect_uri, std::string web_url, std::string api_url)
    : client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      redirect_uri_(std::move(redirect_uri)),
      web_url_(std::move(web_url)),
      api_url_(std::move(api_url)),
      http_(ProviderClientOptions()) {}

absl::StatusOr<std::string> GitHubConnector::ExchangeCode(const std::string& code) const {
  absl::StatusOr<httpclient::Url> url =
      oauth_internal::JoinUrl(web_url_, "/login/oauth/access_token", "GitHub's address");
  if (!url.ok()) return url.status();
  httpclient::Request request;
  request.method = "POST";
  request.url = *std::move(url);
  request.headers = {{"Accept", "application/json"},
                     {"Content-Type", "application/x-www-form-urlencoded"},
                     {"User-Agent", kUserAgent}};
  request.body = httpclient::FormValues()
                     .Add("client_id", client_id_)
                     .Add("client_secret", client_secret_)
                     .Add("code", code)
                     .Add("redirect_uri", redirect_uri_)
                     .Encode();
  return oauth_internal::AccessTokenOf(http_.Do(request), "GitHub");
}

absl::StatusOr<httpclient::Response> GitHubConnector::Get(const std::string& path,
                                                          const std::string& token) const {
  absl::StatusOr<httpclient::Url> url =
      oauth_internal::JoinUrl(api_url_, path, "GitHub's API address");
  if (!url.ok()) return url.status();
  httpclient::Request request;
  request.url = *std::move(url);
  request.headers = {{"Accept", "application/vnd.github+json"},
                     {"Authorization", absl::StrCat("Bearer ", token)},
                     {"User-Agent", kUserAgent}};
  return http_.Do(request);
}

absl::StatusOr<ProviderIdentity> GitHubConnector::HandleCallback(const std::string& code) const {
  absl::StatusOr<std::string> token = ExchangeCode(code);
  if (!token.ok()) return token.status();

  absl::StatusOr<nlohmann::json> user = JsonObjectAnswer(Get("/user", *token), "GitHub's user");
  if (!user.ok()) return user.status();
  ProviderIdentity identity;
  absl::StatusOr<std::string> id = oauth_internal::NumericID(*user, "id", "GitHub's user");
  if (!id.ok()) return id.status();
  identity.user_id = *std::move(id);
  identity.preferred_username = TextMember(*user, "login");
  if (identity.preferred_username.empty()) {
    return absl::InternalError("GitHub's user carries no login");
  }
  identity.user_name = TextMember(*user, "name");
  identity.email = TextMember(*user, "email");
  identity.email_verified = false;

  absl::StatusOr<httpclient::Response> emails = Get("/user/emails", *token);
  if (emails.ok() && emails->status_code == 200) {
    const nlohmann::json list = nlohmann::json::parse(emails->body, nullptr, false);
    if (list.is_array()) {
      for (const nlohmann::json& entry : list) {
        if (!entry.is_object()) continue;
        auto primary = entry.find("primary");
        if (primary == entry.end() || !primary->is_boolean() || !primary->get<bool>()) continue;
        const std::string address = TextMember(entry, "email");
        if (address.empty()) break;
        auto verified = entry.find("verified");
        identity.email = address;
        identity.email_verified =
            verified != entry.end() && verified->is_boolean() && verified->get<bool>();
        break;
      }
    }
  }
  return identity;
}

}  // namespace vornal::restendpoint
