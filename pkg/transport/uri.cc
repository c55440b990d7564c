/*
 * Splits a URL into the fields of Uri. ParseUri first rejects unwanted characters, then takes off
 * the scheme, the fragment, the query and the authority in turn, and what remains is the path.
 * SplitHostPort handles the last part of the authority. Parts are separated while still escaped
 * and decoded afterwards, so an escaped delimiter such as "%40" or "%3A" ends up as data and never
 * splits anything.
 */
#include "pkg/transport/uri.h"

#include <cctype>

#include "pkg/util/percent_encoding.h"
#include "pkg/util/status_macros.h"

namespace vornal::transport {
namespace {

bool ValidScheme(std::string_view scheme) {
  // The cast matters because the ctype functions are undefined for negative char values.
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

absl::Status SplitHostPort(std::string_view host_port, Uri& uri) {
  std::string_view host = host_port;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return absl::InvalidArgumentError("malformed URL: unclosed IPv6 address bracket");
    }
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return absl::InvalidArgumentError("malformed URL: bad host");
      port = rest.substr(1);
    }
    // For "[::1]:6379", `close` is 4, so the host is the 3 characters "::1" and `rest` is ":6379".
    host = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // An empty port passes, so "cache:" gives the same host and port as "cache". The value stays
  // text, with no range check.
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return absl::InvalidArgumentError("malformed URL: the port is not a number");
    }
  }
  ASSIGN_OR_RETURN(uri.host, PercentDecode(host));
  uri.port = std::string(port);
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<std::string> PercentDecode(std::string_view text) {
  std::optional<std::string> decoded = util::PercentDecode(text);
  if (!decoded.has_value())
    return absl::InvalidArgumentError("malformed URL: invalid percent escape");
  return *std::move(decoded);
}

absl::StatusOr<Uri> ParseUri(std::string_view text) {
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Below 0x21 lie the control characters and the space, and 0x7f is DEL. Bytes from 0x80 up
    // pass.
    if (u < 0x21 || u == 0x7f) {
      return absl::InvalidArgumentError("malformed URL: it holds a control character or space");
    }
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || !ValidScheme(text.substr(0, colon))) {
    return absl::InvalidArgumentError("malformed URL: missing or invalid scheme");
  }
  Uri uri;
  for (char c : text.substr(0, colon)) {
    uri.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = text.substr(colon + 1);
  // The fragment is dropped before the query is looked for, so a "?" inside it does not count:
  // "/p#a?b" has path "/p" and no query.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    uri.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    // Without a slash, `slash` is npos and the authority takes all the rest, leaving an empty
    // path.
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // User information cannot hold "@", so the last one ends it.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view user_info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      uri.has_user_info = true;
      // The first colon splits, so a password may hold more of them: "u:a:b" is user "u" with
      // password "a:b".
      const size_t split = user_info.find(':');
      ASSIGN_OR_RETURN(uri.user, PercentDecode(user_info.substr(0, split)));
      if (split != std::string_view::npos) {
        ASSIGN_OR_RETURN(uri.password, PercentDecode(user_info.substr(split + 1)));
      }
    }
    // Kept before splitting, with brackets and escapes still in place.
    uri.host_port = std::string(authority);
    RETURN_IF_ERROR(SplitHostPort(authority, uri));
  }
  // Without "//" the rest is all path: "unix:/tmp/s" gives "/tmp/s" and an empty host.
  ASSIGN_OR_RETURN(uri.path, PercentDecode(rest));
  return uri;
}

}  // namespace vornal::transport
