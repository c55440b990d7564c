/*
 * Produces and checks small pieces of HTTP text: dates, reason phrases, header names and values,
 * and base64url. The functions do not call one another, and the one thing kept between calls is a
 * per-thread copy of the formatted date. Unknown or malformed input shows in the result, as false
 * or an empty view.
 */
#include "internal/http/http_text.h"

#include <time.h>

#include <ostream>

#include "boost/beast/http/status.hpp"
#include "internal/http/header_list.h"

namespace vornal::http {

std::string_view HttpDate() {
  // Being per thread, the cache needs no lock. The text is 29 characters long, so 40 bytes hold it
  // and its NUL.
  thread_local time_t cached_second = 0;
  thread_local char cached[40];
  time_t now = time(nullptr);
  if (now != cached_second) {
    cached_second = now;
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(cached, sizeof(cached), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return cached;
}

std::string_view ReasonPhrase(int status) {
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string_view text(reason.data(), reason.size());
  // Beast's placeholder for an unknown code must not pass for a phrase.
  if (text == "<unknown-status>") return {};
  return text;
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) {
      switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
          ok = true;
          break;
        default:
          break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

void AppendFieldValue(std::string& out, std::string_view value) {
  size_t start = out.size();
  out.append(value);
  // Scanning starts at the old end, so line breaks already in `out` survive. "x\r\ny" is added as
  // "x", two spaces and "y".
  for (size_t i = start; i < out.size(); ++i) {
    char c = out[i];
    if (c == '\r' || c == '\n' || c == '\0') out[i] = ' ';
  }
}

bool IsHopByHopField(std::string_view name) {
  return HeaderNameEquals(name, "Connection") || HeaderNameEquals(name, "Keep-Alive") ||
         HeaderNameEquals(name, "Proxy-Connection") ||
         HeaderNameEquals(name, "Transfer-Encoding") || HeaderNameEquals(name, "Upgrade");
}

bool DecodeBase64Url(std::string_view in, std::string& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else if (c == '=') {
      break;
    } else {
      return false;
    }
    // Old bits shifted off the top were already written out.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // "TWE" leaves 2 of its 18 bits over and gives "Ma". A lone "T" leaves 6, too few for a byte,
  // and fails.
  return bits < 6;
}

}  // namespace vornal::http
