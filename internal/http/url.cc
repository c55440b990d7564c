/*
 * Turns the raw path and query text of URLs into usable values and back into safe text. ParseQuery
 * splits first and decodes each part through PercentDecode, EscapePath encodes what KeptInPath
 * does not let through, and CleanPath works on segments without decoding anything. The functions
 * share no state.
 */
#include "internal/http/url.h"

#include <vector>

#include "pkg/util/percent_encoding.h"

namespace vornal::http {
namespace {

bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  return util::PercentDecode(text, plus_is_space);
}

// Expects a decoded path: "%" is itself escaped, so "/a%20b" would become "/a%2520b", while "/a b"
// becomes "/a%20b".
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that a byte such as 0xC3 indexes kHex with 12 and 3 instead of a negative number.
  for (unsigned char c : path) {
    if (KeptInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

QueryValues ParseQuery(std::string_view raw_query) {
  QueryValues values;
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoding after the split keeps escaped separators as data: "a=1%262" gives "a" the value
    // "1&2". A name without "=" gets an empty value.
    std::optional<std::string> k = PercentDecode(key, true);
    std::optional<std::string> v = PercentDecode(value, true);
    if (!k || !v) continue;
    values[*std::move(k)].push_back(*std::move(v));
  }
  return values;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  bool trailing_slash = path.size() > 1 && path.back() == '/';
  std::vector<std::string_view> kept;
  size_t pos = 0;
  // "<=" admits one last empty segment after a trailing slash; the final round sets pos to size +
  // 1, which ends the loop.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // At the root ".." has nothing to remove and is dropped, so "/../a" gives "/a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view segment : kept) {
    out.push_back('/');
    out.append(segment);
  }
  // One slash serves both cases: "/a/.." and "//" each give "/", and "/a/b/../" gives "/a/".
  if (out.empty() || trailing_slash) out.push_back('/');
  return out;
}

}  // namespace vornal::http
