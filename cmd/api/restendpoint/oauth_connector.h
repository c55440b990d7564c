#ifndef VORNAL_CMD_API_RESTENDPOINT_OAUTH_CONNECTOR_H_
#define VORNAL_CMD_API_RESTENDPOINT_OAUTH_CONNECTOR_H_

// What the code grant asks of an identity provider: exchange the authorization code of a
// sign-in for the provider's access token and read who signed in. One connector per provider
// (oauth_github.h, oauth_gitlab.h), built for one request from the settings of that moment.
//
// Secrets stay inside a connector: the client secret, the authorization code and the
// provider's access token reach no error text (and so no log line or answer); URLs in error
// texts are redacted.

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "nlohmann/json.hpp"
#include "pkg/httpclient/client.h"

namespace vornal::restendpoint {

// Who signed in, as the provider reports it.
struct ProviderIdentity {
  // The provider's user identifier as decimal text.
  std::string user_id;
  // The display name; empty when the provider has none.
  std::string user_name;
  // The provider login.
  std::string preferred_username;
  std::string email;
  // Whether the provider says the address belongs to this person.
  bool email_verified = false;
};

// The identity with its member names and values, for the debug line of a sign-in.
std::string DescribeIdentity(const ProviderIdentity& identity);

class IdentityConnector {
 public:
  virtual ~IdentityConnector() = default;
  // Exchanges `code` at the provider and reads the provider's user. Any failure (refused code
  // or secret, provider down or silent, an answer that is no such user) is an error.
  virtual absl::StatusOr<ProviderIdentity> HandleCallback(const std::string& code) const = 0;
};

// The bounds of every provider request: a provider that does not answer, or answers without
// end, fails the sign-in instead of holding its request task.
inline constexpr absl::Duration kProviderConnectTimeout = absl::Seconds(10);
inline constexpr absl::Duration kProviderTimeout = absl::Seconds(30);
inline constexpr size_t kMaxProviderAnswerBytes = size_t{1} << 20;

httpclient::ClientOptions ProviderClientOptions();

namespace oauth_internal {

// The URL `base` with `path` appended to its own path; InvalidArgument naming `what` when
// `base` is not a URL.
absl::StatusOr<httpclient::Url> JoinUrl(const std::string& base, const std::string& path,
                                        const std::string& what);

// The JSON object of a 200 answer; an error naming `what` (never the body) otherwise.
absl::StatusOr<nlohmann::json> JsonObjectAnswer(const absl::StatusOr<httpclient::Response>& answer,
                                                const std::string& what);

// The access token of a token endpoint's answer: its "error" code, a missing token or
// another status are errors naming `provider`.
absl::StatusOr<std::string> AccessTokenOf(const absl::StatusOr<httpclient::Response>& answer,
                                          const std::string& provider);

// The member `name` as decimal text when it is a positive integer; an error otherwise.
absl::StatusOr<std::string> NumericID(const nlohmann::json& object, const std::string& name,
                                      const std::string& what);

// The text member `name`; empty when absent, null or not a text.
std::string TextMember(const nlohmann::json& object, const std::string& name);

}  // namespace oauth_internal
}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_OAUTH_CONNECTOR_H_
