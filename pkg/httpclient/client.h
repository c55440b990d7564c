#ifndef VORNAL_PKG_HTTPCLIENT_CLIENT_H_
#define VORNAL_PKG_HTTPCLIENT_CLIENT_H_

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "pkg/httpclient/url.h"

namespace vornal::httpclient {

struct Header {
  std::string name;
  std::string value;
};

// HTTP Basic credentials, sent with the request (never part of its URL).
struct BasicCredentials {
  std::string user;
  std::string password;
};

struct Request {
  // "GET", "POST", ...
  std::string method = "GET";
  // User information in it is not used: credentials go in `basic_auth`.
  Url url;
  // Added to the request as they are. Without a "Content-Type" of its own a body goes
  // without one.
  std::vector<Header> headers;
  std::string body;
  std::optional<BasicCredentials> basic_auth;
};

struct Response {
  int status_code = 0;
  // The status line's code and reason phrase ("404 Not Found"), the code alone when the
  // server sent no phrase.
  std::string status;
  std::vector<Header> headers;
  std::string body;
  // For a redirect (3xx with a Location): the absolute URL it points to, resolved against the
  // request's URL; empty otherwise. Redirects are never followed by the client itself.
  std::string redirect_url;

  // The value of the first header named `name` (any case), or null.
  const std::string* FindHeader(std::string_view name) const;
};

struct ClientOptions {
  // Time allowed to connect; zero leaves libcurl's own limit (300 s).
  absl::Duration connect_timeout = absl::ZeroDuration();
  // Time allowed for the whole exchange, answer included; zero sets no limit.
  absl::Duration timeout = absl::ZeroDuration();
  // Largest answer body taken, in bytes; a larger one ends the exchange with
  // ResourceExhausted, so that a server cannot make the client buffer without limit.
  size_t max_response_bytes = size_t{64} << 20;
  // False: proxy settings in the environment (http_proxy, ...) are ignored, so that the
  // request goes to the address it names.
  bool use_environment_proxy = true;
  // When set, called with every address the client is about to connect to (after resolution,
  // so the address checked is the one dialled); false refuses it, and an exchange that
  // reaches no allowed address fails with PermissionDenied.
  std::function<bool(const sockaddr*)> address_filter = nullptr;
};

// Outbound connections the clients of a process hold open at once, kept ones included; an
// exchange that needs one more fails with Unavailable.
inline constexpr size_t kMaxOpenConnections = 256;

// A blocking HTTP/1.1 client over libcurl. Each Do() is one exchange; the libcurl handles
// of finished exchanges are kept for reuse, so that connections to the same server stay
// open between calls (keep-alive). Redirects are not followed; only http and https are
// spoken.
//
// Error texts and log lines name a URL only in its redacted form (scheme://host:port/path):
// user information and query never show.
//
// Thread-safety: Do() may be called from any number of threads at once; each exchange uses
// a handle of its own.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and reads the whole answer. Any answered status is a Response; errors
  // are for exchanges that got no answer: DeadlineExceeded when a time limit ran out,
  // InvalidArgument for a request that cannot be sent (a header holding CR or LF),
  // ResourceExhausted for an answer body over `max_response_bytes`, PermissionDenied when
  // `address_filter` refused the address, Unavailable for every other transport failure
  // (kMaxOpenConnections reached among them).
  absl::StatusOr<Response> Do(const Request& request) const;

 private:
  // A libcurl easy handle (CURL*), reset for a new exchange.
  void* Acquire() const;
  void Release(void* handle) const;

  const ClientOptions options_;
  mutable absl::Mutex mu_;
  // Handles of finished exchanges, at most kMaxIdleHandles.
  mutable std::vector<void*> idle_ ABSL_GUARDED_BY(mu_);
};

}  // namespace vornal::httpclient

#endif  // VORNAL_PKG_HTTPCLIENT_CLIENT_H_
