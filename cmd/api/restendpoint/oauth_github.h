#ifndef VORNAL_CMD_API_RESTENDPOINT_OAUTH_GITHUB_H_
#define VORNAL_CMD_API_RESTENDPOINT_OAUTH_GITHUB_H_

// GitHub's OAuth web flow, server side: the code is exchanged at
// POST <web>/login/oauth/access_token, the user read from GET <api>/user and the primary
// address from GET <api>/user/emails. Only the primary entry of that list tells whether
// GitHub verified the address; when the list cannot be read (the token lacks the scope), the
// profile's public "email" is taken as unverified.
//
// Thread-safety: HandleCallback() may be called from any thread.

#include <string>
#include <string_view>

#include "cmd/api/restendpoint/oauth_connector.h"
#include "pkg/httpclient/client.h"

namespace vornal::restendpoint {

inline constexpr char kGitHubWebUrl[] = "https://github.com";
inline constexpr char kGitHubApiUrl[] = "https://api.github.com";

class GitHubConnector : public IdentityConnector {
 public:
  GitHubConnector(std::string client_id, std::string client_secret, std::string redirect_uri,
                  std::string web_url = kGitHubWebUrl, std::string api_url = kGitHubApiUrl);

  absl::StatusOr<ProviderIdentity> HandleCallback(const std::string& code) const override;

 private:
  absl::StatusOr<std::string> ExchangeCode(const std::string& code) const;
  absl::StatusOr<httpclient::Response> Get(const std::string& path, const std::string& token) const;

  const std::string client_id_;
  const std::string client_secret_;
  const std::string redirect_uri_;
  const std::string web_url_;
  const std::string api_url_;
  const httpclient::Client http_;
};

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_OAUTH_GITHUB_H_
