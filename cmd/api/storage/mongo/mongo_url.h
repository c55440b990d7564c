#ifndef VORNAL_CMD_API_STORAGE_MONGO_MONGO_URL_H_
#define VORNAL_CMD_API_STORAGE_MONGO_MONGO_URL_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace vornal::mongo {

// A MongoDB connection URL taken apart by the generic URL syntax
// (scheme://[user[:password]@]host[:port][,host[:port]...]/path[?query]). The connection
// options stay in the text, which the driver reads itself.
struct MongoUrl {
  // The URL exactly as given.
  std::string text;
  std::string scheme;
  bool has_user_info = false;
  // Decoded user name and password.
  std::string user;
  std::string password;
  // The host list as written ("db1:27017,db2:27017").
  std::string host;
  // Decoded path ("/fleet"), and as written.
  std::string path;
  std::string raw_path;
  std::string raw_query;

  // The path without its leading "/": the database the URL names (empty: none).
  std::string DatabaseName() const;
  // scheme://host:port/path, fit for a log line: no user information and no query, which can
  // carry secrets too.
  std::string Redacted() const;
};

// InvalidArgument for text that is no URL: a control character, a bad scheme, an invalid
// percent escape, a port that is not a number. The error texts never repeat the user
// information.
absl::StatusOr<MongoUrl> ParseMongoUrl(std::string_view text);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_MONGO_URL_H_
