#ifndef VORNAL_CMD_API_STORAGE_DAO_TOKENS_DAO_H_
#define VORNAL_CMD_API_STORAGE_DAO_TOKENS_DAO_H_

#include <string>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vornal::dao {

// The storage contract of the bearer tokens that the token endpoints issue: a token counts
// only while it is recorded here and its lifetime has not run out.
//
// Thread-safety: implementations are shared by all tasks and may be called concurrently.
class TokensDAO {
 public:
  virtual ~TokensDAO() = default;

  // Records an access token and its refresh token as issued, each for its own lifetime.
  virtual absl::Status CreateTokenAndRefreshToken(const std::string& token,
                                                  const std::string& refresh_token,
                                                  absl::Duration token_ttl,
                                                  absl::Duration refresh_token_ttl) = 0;

  // Whether the refresh token was recorded and its lifetime has not run out.
  virtual absl::StatusOr<bool> RefreshTokenExists(const std::string& refresh_token) = 0;

  // Whether the access token was recorded and its lifetime has not run out.
  virtual absl::StatusOr<bool> TokenExists(const std::string& token) = 0;

  using ExistsCallback = absl::AnyInvocable<void(absl::StatusOr<bool>) &&>;
  // TokenExists without blocking, from the thread that runs the event loop `io`: true when
  // `done` will run on that thread with the answer (a failure unlogged); false, with `done`
  // dropped, when the store cannot answer so now and the caller asks TokenExists instead.
  virtual bool TokenExistsOnLoop(boost::asio::io_context& /*io*/, const std::string& /*token*/,
                                 ExistsCallback /*done*/) {
    return false;
  }
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_TOKENS_DAO_H_
