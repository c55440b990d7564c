/*
 * Tests the error conversion without a server: errors are built by hand, converted, and checked
 * for code, text and payload. Tables of cases cover URL stripping and code mapping, and separate
 * tests cover masking of known secrets, alone and together with the conversion.
 */
#include "cmd/api/storage/mongo/error.h"

#include <mongoc/mongoc.h>

#include <cstring>
#include <string>

#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

bson_error_t Error(std::uint32_t domain, std::uint32_t code, const char* message) {
  bson_error_t error;
  // The message goes in through "%s" so that a percent sign in it is not read as a format
  // directive.
  bson_set_error(&error, domain, code, "%s", message);
  return error;
}

TEST(StripUrlUserInfoTest, RemovesUserInformationOfEveryUrl) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // The "@ and /" row fails if the cut is made at the first "@" or if the URL is ended at "/". The
  // last row has no scheme character before "://", so nothing is cut.
  const Case kCases[] = {
      {"no url", "connection refused", "connection refused"},
      {"without user", "mongodb://db:27017/fleet", "mongodb://db:27017/fleet"},
      {"user and password", "bad mongodb://alice:s3cret@db:27017/fleet?authSource=admin x",
       "bad mongodb://db:27017/fleet?authSource=admin x"},
      {"password with @ and /", "mongodb+srv://u:p/a@ss@cluster.example/fleet",
       "mongodb+srv://cluster.example/fleet"},
      {"quoted", "calling 'mongodb://u:p@h1,h2/db'", "calling 'mongodb://h1,h2/db'"},
      {"two urls", "a://x:y@h b://z@i", "a://h b://i"},
      {"no scheme", "://u:p@h", "://u:p@h"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripUrlUserInfo(c.text), c.want);
  }
}

TEST(CredentialScrubberTest, RemovesKnownSecretsAnywhere) {
  // The same password in its encoded and decoded forms, plus an empty text that the constructor
  // has to drop for Scrub to end.
  const CredentialScrubber scrubber({"p%40ss", "p@ss", ""});
  EXPECT_EQ(scrubber.Scrub("auth failed for p@ss and p%40ss"), "auth failed for xxxxx and xxxxx");
  // No mask shows here, because the URL step has removed the password before the secrets are
  // searched.
  EXPECT_EQ(scrubber.Scrub("mongodb://u:p%40ss@h/db"), "mongodb://h/db");
  EXPECT_EQ(CredentialScrubber().Scrub("plain"), "plain");
}

TEST(StatusFromErrorTest, MapsDriverErrorsToCanonicalCodes) {
  struct Case {
    const char* name;
    std::uint32_t domain;
    std::uint32_t code;
    absl::StatusCode want;
  };
  // The rows for a missing namespace and a missing GridFS file expect kUnknown, which pins the
  // rule that the driver's own "not found" errors do not become NotFound.
  const Case kCases[] = {
      {"duplicate key", MONGOC_ERROR_SERVER, 11000, absl::StatusCode::kAlreadyExists},
      {"time limit", MONGOC_ERROR_SERVER, 50, absl::StatusCode::kDeadlineExceeded},
      {"other server error", MONGOC_ERROR_SERVER, 2, absl::StatusCode::kUnknown},
      {"namespace not found", MONGOC_ERROR_SERVER, 26, absl::StatusCode::kUnknown},
      {"server selection", MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE,
       absl::StatusCode::kUnavailable},
      {"stream", MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, absl::StatusCode::kUnavailable},
      {"authentication", MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE,
       absl::StatusCode::kUnauthenticated},
      {"bad argument", MONGOC_ERROR_COMMAND, MONGOC_ERROR_COMMAND_INVALID_ARG,
       absl::StatusCode::kInvalidArgument},
      {"gridfs file missing", MONGOC_ERROR_GRIDFS, MONGOC_ERROR_GRIDFS_BUCKET_FILE_NOT_FOUND,
       absl::StatusCode::kUnknown},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const absl::Status status =
        StatusFromError(Error(c.domain, c.code, "something failed"), CredentialScrubber());
    EXPECT_EQ(status.code(), c.want);
    EXPECT_EQ(status.message(), "something failed");
    EXPECT_EQ(MongoErrorCode(status), static_cast<int>(c.code));
    // Only the first row carries 11000, so every other row must answer false.
    EXPECT_EQ(IsDuplicateKeyError(status), c.code == 11000);
  }
}

TEST(StatusFromErrorTest, ScrubsTheMessage) {
  const absl::Status status =
      StatusFromError(Error(MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE,
                            "failed on mongodb://admin:hunter22@db/fleet with hunter22"),
                      CredentialScrubber({"hunter22"}));
  // The password occurs twice: the first goes with the URL's user information, the second stands
  // alone and is masked.
  EXPECT_EQ(status.message(), "failed on mongodb://db/fleet with xxxxx");
  EXPECT_EQ(MongoErrorCode(absl::InternalError("x")), std::nullopt);
}

}  // namespace
}  // namespace vornal::mongo
