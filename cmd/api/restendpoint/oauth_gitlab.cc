#include "cmd/api/restendpoint/oauth_gitlab.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "nlohmann/json.hpp"
#include "pkg/httpclient/form_values.h"

namespace vornal::restendpoint {

GitLabConnector::GitLabConnector(std::string base_url, std::string client_id,
                                 std::string client_secret, std::string redirect_uri)
    : base_url_(base_url.empty() ? std::string(kGitLabDefaultUrl) : std::move(base_url)),
      client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      redirect_uri_(std::move(redirect_uri)),
      http_(ProviderClientOptions()) {}

absl::StatusOr<ProviderIdentity> GitLabConnector::HandleCallback(const std::string& code) const {
  absl::StatusOr<httpclient::Url> token_url =
      oauth_internal::JoinUrl(base_url_, "/oauth/token", "The GitLab base URL");
  if (!token_url.ok()) return token_url.status();
  httpclient::Request exchange;
  exchange.method = "POST";
  exchange.url = *std::move(token_url);
  exchange.headers = {{"Accept", "application/json"},
                      {"Content-Type", "application/x-www-form-urlencoded"}};
  exchange.body = httpclient::FormValues()
                      .Add("grant_type", "authorization_code")
                      .Add("code", code)
                      .Add("redirect_uri", redirect_uri_)
                      .Add("client_id", client_id_)
                      .Add("client_secret", client_secret_)
                      .Encode();
  absl::StatusOr<std::string> token = oauth_internal::AccessTokenOf(http_.Do(exchange), "GitLab");
  if (!token.ok()) return token.status();

  absl::StatusOr<httpclient::Url> user_url =
      oauth_internal::JoinUrl(base_url_, "/api/v4/user", "The GitLab base URL");
  if (!user_url.ok()) return user_url.status();
  httpclient::Request read;
  read.url = *std::move(user_url);
  read.headers = {{"Accept", "application/json"},
                  {"Authorization", absl::StrCat("Bearer ", *token)}};
  absl::StatusOr<nlohmann::json> user =
      oauth_internal::JsonObjectAnswer(http_.Do(read), "GitLab's user");
  if (!user.ok()) return user.status();

  ProviderIdentity identity;
  absl::StatusOr<std::string> id = oauth_internal::NumericID(*user, "id", "GitLab's user");
  if (!id.ok()) return id.status();
  identity.user_id = *std::move(id);
  identity.preferred_username = oauth_internal::TextMember(*user, "username");
  if (identity.preferred_username.empty()) {
    return absl::InternalError("GitLab's user carries no username");
  }
  identity.user_name = oauth_internal::TextMember(*user, "name");
  identity.email = oauth_internal::TextMember(*user, "email");
  auto confirmed = user->find("confirmed_at");
  identity.email_verified =
      !identity.email.empty() && confirmed != user->end() && !confirmed->is_null();
  return identity;
}

}  // namespace vornal::restendpoint
