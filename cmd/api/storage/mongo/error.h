#ifndef VORNAL_CMD_API_STORAGE_MONGO_ERROR_H_
#define VORNAL_CMD_API_STORAGE_MONGO_ERROR_H_

#include <bson/bson.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace vornal::mongo {

// Keeps connection credentials out of every text that leaves the driver layer (error values
// and driver log lines): the user information of any URL in the text goes, and so does every
// occurrence of a known secret (the connection URL's password, as written and decoded).
//
// Immutable after construction; safe for concurrent use.
class CredentialScrubber {
 public:
  CredentialScrubber() = default;
  // Empty texts in `secrets` are ignored.
  explicit CredentialScrubber(std::vector<std::string> secrets);

  std::string Scrub(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;
};

// `text` with the user information of every URL in it removed ("mongodb://u:p@h:1/db" gives
// "mongodb://h:1/db"). A URL runs to the next white space or quote; everything in it up to its
// last "@" counts as user information, so a password holding "/" or "?" never shows.
std::string StripUrlUserInfo(std::string_view text);

// The driver's error as a status with the most specific canonical code (duplicate key:
// AlreadyExists; no reachable server: Unavailable; server time limit: DeadlineExceeded; failed
// authentication: Unauthenticated; refused: PermissionDenied; a bad argument: InvalidArgument;
// anything else: Unknown) and the driver's text, scrubbed. Never NotFound: that code is kept for
// a store's own "no such record". The driver's domain and code ride along as a payload.
absl::Status StatusFromError(const bson_error_t& error, const CredentialScrubber& scrubber);

// The driver's (or server's) numeric error code of a status made by StatusFromError.
std::optional<int> MongoErrorCode(const absl::Status& status);

// True for a unique index's refusal (server codes 11000, 11001, 12582).
bool IsDuplicateKeyError(const absl::Status& status);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_ERROR_H_
