/*
 * Splits a connection URL from the outside in: fragment, scheme, query, authority, then path.
 * `ParseMongoUrl` cuts each piece off `rest` before it looks at the next, and `ParseAuthority`
 * fills in the user information and host. Delimiters are searched in the undecoded text and
 * percent escapes are decoded afterwards, so an escaped delimiter never splits a part.
 */
#include "cmd/api/storage/mongo/mongo_url.h"

#include <cctype>
#include <optional>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "pkg/util/percent_encoding.h"

namespace vornal::mongo {
namespace {

// '%' is allowed because escapes are decoded later, and '@' because the authority is split at its
// last '@', which can leave earlier ones in the user information.
bool ValidUserInfoChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case ':':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
    case '@':
      return true;
    default:
      return false;
  }
}

absl::Status ParseAuthority(std::string_view authority, MongoUrl& url) {
  // The last '@' ends the user information: "a@b@db" gives "a@b" and host "db".
  const std::size_t at = authority.rfind('@');
  std::string_view host = authority;
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    host = authority.substr(at + 1);
    for (char c : userinfo) {
      if (!ValidUserInfoChar(c)) {
        return absl::InvalidArgumentError("invalid character in the URL's user information");
      }
    }
    url.has_user_info = true;
    // The first ':' separates the two, so "u:p:q" gives user "u" and password "p:q". Without a
    // colon the whole text is the user name and the password is empty.
    const std::size_t colon = userinfo.find(':');
    std::optional<std::string> user = util::PercentDecode(userinfo.substr(0, colon));
    std::optional<std::string> password = colon == std::string_view::npos
                                              ? std::string()
                                              : util::PercentDecode(userinfo.substr(colon + 1));
    if (!user.has_value() || !password.has_value()) {
      return absl::InvalidArgumentError("invalid URL escape in the URL's user information");
    }
    url.user = std::move(*user);
    url.password = std::move(*password);
  }
  // The decoding is only a check; the host is stored as written.
  if (host.find('%') != std::string_view::npos && !util::PercentDecode(host).has_value()) {
    return absl::InvalidArgumentError(
        absl::StrCat("invalid URL escape in host \"", std::string(host), "\""));
  }
  // The port after the last ":" (outside an IPv6 literal) must be a number.
  const std::size_t bracket = host.rfind(']');
  // In "[::1]" the last colon is at 2, before the bracket at 4, so it belongs to the address. In
  // "[::1]:27017" it is at 5 and starts a port.
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    for (char c : host.substr(colon + 1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return absl::InvalidArgumentError(
            absl::StrCat("invalid port \"", std::string(host.substr(colon)), "\" after host"));
      }
    }
  }
  url.host = std::string(host);
  return absl::OkStatus();
}

}  // namespace

std::string MongoUrl::DatabaseName() const {
  // "/fleet" gives "fleet" and "/" gives an empty name. The emptiness test must come first, as it
  // guards `path[0]`.
  return path.empty() || path[0] != '/' ? path : path.substr(1);
}

std::string MongoUrl::Redacted() const { return absl::StrCat(scheme, "://", host, raw_path); }

absl::StatusOr<MongoUrl> ParseMongoUrl(std::string_view text) {
  for (char c : text) {
    // The cast keeps bytes from 0x80 up from turning negative where char is signed, so UTF-8 text
    // is not taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return absl::InvalidArgumentError("invalid control character in URL");
    }
  }
  MongoUrl url;
  url.text = std::string(text);
  // The fragment is ignored for parsing but stays in `url.text`.
  std::string_view rest = text.substr(0, text.find('#'));

  std::size_t i = 0;
  while (i < rest.size() && rest[i] != ':') {
    const char c = rest[i];
    const bool letter = std::isalpha(static_cast<unsigned char>(c));
    // A scheme must start with a letter; digits, '+', '-' and '.' are accepted after that, as in
    // "mongodb+srv".
    if (!letter && (i == 0 || !(std::isdigit(static_cast<unsigned char>(c)) || c == '+' ||
                                c == '-' || c == '.'))) {
      return absl::InvalidArgumentError("missing protocol scheme");
    }
    ++i;
  }
  // Catches empty text or a leading ':' (`i` is 0) and text with no ':' at all (`i` reached the
  // end).
  if (i == 0 || i == rest.size()) return absl::InvalidArgumentError("missing protocol scheme");
  url.scheme = std::string(rest.substr(0, i));
  rest.remove_prefix(i + 1);

  // The query goes before the authority is split, so a '/' or '@' in an option value is not
  // mistaken for a delimiter.
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    absl::Status authority = ParseAuthority(rest.substr(0, slash), url);
    if (!authority.ok()) return authority;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!rest.empty() && rest[0] != '/' && url.host.empty()) {
    // An opaque URL ("db:27017/fleet") has no path, so it names no database.
    return url;
  }
  std::optional<std::string> path = util::PercentDecode(rest);
  if (!path.has_value()) {
    return absl::InvalidArgumentError(
        absl::StrCat("invalid URL escape in path \"", std::string(rest), "\""));
  }
  // The written form is kept next to the decoded one: "/fl%65et" stays so here, while `path`
  // becomes "/fleet".
  url.raw_path = std::string(rest);
  url.path = std::move(*path);
  return url;
}

}  // namespace vornal::mongo
