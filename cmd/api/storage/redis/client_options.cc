/*
 * Renders a server address for messages; a host that contains a colon is bracketed, keeping the
 * port distinguishable.
 */
#include "cmd/api/storage/redis/client_options.h"

#include "absl/strings/str_cat.h"

namespace vornal::redis {

std::string ServerAddress::ToString() const {
  if (kind == Kind::kUnix) return path;
  if (host.find(':') != std::string::npos) return absl::StrCat("[", host, "]:", port);
  return absl::StrCat(host, ":", port);
}

}  // namespace vornal::redis
