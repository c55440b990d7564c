#ifndef VORNAL_CMD_API_STORAGE_DAO_EMAIL_CONFIRMATION_TOKENS_DAO_H_
#define VORNAL_CMD_API_STORAGE_DAO_EMAIL_CONFIRMATION_TOKENS_DAO_H_

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace vornal::dao {

// The storage contract of the single-use tokens that the confirmation e-mail's link carries in
// place of the account identifier: each names one account until it is consumed or its
// lifetime runs out.
//
// Thread-safety: implementations are shared by all tasks and may be called concurrently.
class EmailConfirmationTokensDAO {
 public:
  virtual ~EmailConfirmationTokensDAO() = default;

  // Records `token` for the account `user_id` for `ttl`. InvalidArgument, and nothing stored,
  // for a lifetime that is not more than zero.
  virtual absl::Status Create(const std::string& token, const std::string& user_id,
                              absl::Duration ttl) = 0;

  // The account of `token`, removing the token in the same step, so that of concurrent calls
  // with one token exactly one gets the account. ErrNotFound() (store_errors.h) for a token
  // that was never recorded, was consumed already or has expired.
  virtual absl::StatusOr<std::string> Consume(const std::string& token) = 0;

  // The account of `token`, which stays recorded until its lifetime runs out. ErrNotFound()
  // for a token that was never recorded, was consumed or has expired.
  virtual absl::StatusOr<std::string> Find(const std::string& token) = 0;
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_EMAIL_CONFIRMATION_TOKENS_DAO_H_
