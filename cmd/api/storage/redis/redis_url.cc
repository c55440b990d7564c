#include "cmd/api/storage/redis/redis_url.h"

#include <set>
#include <string>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "pkg/util/status_macros.h"

namespace vornal::redis {
namespace {

absl::StatusOr<int> ParseCount(std::string_view text, const char* what, int min, int max) {
  int value = 0;
  if (text.empty() || text.front() == '+' || text.front() == '-' ||
      !absl::SimpleAtoi(absl::string_view(text.data(), text.size()), &value) || value < min ||
      value > max) {
    return absl::InvalidArgumentError(absl::StrCat("invalid ", what, " in Redis URL"));
  }
  return value;
}

absl::StatusOr<absl::Duration> ParseTimeout(const std::string& name, const std::string& text) {
  int seconds = 0;
  absl::Duration value;
  if (absl::SimpleAtoi(text, &seconds)) {
    value = absl::Seconds(seconds);
  } else if (!absl::ParseDuration(text, &value)) {
    value = absl::ZeroDuration();
  }
  if (value <= absl::ZeroDuration() || value == absl::InfiniteDuration()) {
    return absl::InvalidArgumentError(
        absl::StrCat("invalid value of option ", name, " in Redis URL"));
  }
  return value;
}

absl::Status ApplyOptions(const std::string& raw_query, bool unix_socket, ClientOptions& options) {
  std::set<std::string> seen;
  for (absl::string_view pair : absl::StrSplit(raw_query, '&', absl::SkipEmpty())) {
    const size_t equals = pair.find('=');
    ASSIGN_OR_RETURN(const std::string name, transport::PercentDecode(std::string_view(
                                                 pair.data(), std::min(equals, pair.size()))));
    std::string value;
    if (equals != absl::string_view::npos) {
      const absl::string_view raw = pair.substr(equals + 1);
      ASSIGN_OR_RETURN(value, transport::PercentDecode(std::string_view(raw.data(), raw.size())));
    }
    if (!seen.insert(name).second) {
      return absl::InvalidArgumentError(absl::StrCat("option ", name, " given twice in Redis URL"));
    }
    if (name == "db" && unix_socket) {
      ASSIGN_OR_RETURN(options.database, ParseCount(value, "database number", 0, 1 << 30));
    } else if (name == "pool_size") {
      ASSIGN_OR_RETURN(options.pool_size, ParseCount(value, "pool_size", 1, 1 << 20));
    } else if (name == "dial_timeout") {
      ASSIGN_OR_RETURN(options.dial_timeout, ParseTimeout(name, value));
    } else if (name == "read_timeout") {
      ASSIGN_OR_RETURN(options.read_timeout, ParseTimeout(name, value));
    } else if (name == "write_timeout") {
      ASSIGN_OR_RETURN(options.write_timeout, ParseTimeout(name, value));
    } else if (name == "pool_timeout") {
      ASSIGN_OR_RETURN(options.pool_timeout, ParseTimeout(name, value));
    } else {
      return absl::InvalidArgumentError(absl::StrCat("unexpected option in Redis URL: ", name));
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<ClientOptions> RedisOptionsFromUri(const transport::Uri& uri) {
  ClientOptions options;
  options.username = uri.user;
  options.password = uri.password;
  if (uri.scheme == "redis" || uri.scheme == "rediss") {
    options.tls = uri.scheme == "rediss";
    options.address.kind = ServerAddress::Kind::kTcp;
    if (!uri.host.empty()) options.address.host = uri.host;
    if (!uri.port.empty()) {
      ASSIGN_OR_RETURN(options.address.port, ParseCount(uri.port, "port", 1, 65535));
    }
    std::string_view db = uri.path;
    if (!db.empty() && db.front() == '/') db.remove_prefix(1);
    if (!db.empty()) {
      ASSIGN_OR_RETURN(options.database, ParseCount(db, "database number", 0, 1 << 30));
    }
    RETURN_IF_ERROR(ApplyOptions(uri.raw_query, false, options));
  } else if (uri.scheme == "unix") {
    if (uri.path.empty()) {
      return absl::InvalidArgumentError("Redis unix socket URL without a socket path");
    }
    options.address.kind = ServerAddress::Kind::kUnix;
    options.address.path = uri.path;
    RETURN_IF_ERROR(ApplyOptions(uri.raw_query, true, options));
  } else {
    return absl::InvalidArgumentError(
        absl::StrCat("invalid Redis URL scheme: ", uri.scheme, " (use redis, rediss or unix)"));
  }
  return options;
}

absl::StatusOr<ClientOptions> ParseRedisUrl(std::string_view text) {
  ASSIGN_OR_RETURN(const transport::Uri uri, transport::ParseUri(text));
  return RedisOptionsFromUri(uri);
}

}  // namespace vornal::redis
