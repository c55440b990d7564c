#ifndef VORNAL_CMD_API_RESTENDPOINT_OAUTH_GITLAB_H_
#define VORNAL_CMD_API_RESTENDPOINT_OAUTH_GITLAB_H_

// GitLab's OAuth authorization-code flow, server side, on any GitLab instance: the code is
// exchanged at POST <base>/oauth/token and the user read from GET <base>/api/v4/user, whose
// "email" counts as verified when "confirmed_at" is set.
//
// Thread-safety: HandleCallback() may be called from any thread.

#include <string>
#include <string_view>

#include "cmd/api/restendpoint/oauth_connector.h"
#include "pkg/httpclient/client.h"

namespace vornal::restendpoint {

// The public GitLab service, for an empty base address.
inline constexpr char kGitLabDefaultUrl[] = "https://gitlab.com";

class GitLabConnector : public IdentityConnector {
 public:
  GitLabConnector(std::string base_url, std::string client_id, std::string client_secret,
                  std::string redirect_uri);

  absl::StatusOr<ProviderIdentity> HandleCallback(const std::string& code) const override;

 private:
  const std::string base_url_;
  const std::string client_id_;
  const std::string client_secret_;
  const std::string redirect_uri_;
  const httpclient::Client http_;
};

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_OAUTH_GITLAB_H_
