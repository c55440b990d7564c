#include "pkg/email/smtp_url.h"

#include <cctype>

#include "pkg/util/status_macros.h"

namespace vornal::email {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

absl::StatusOr<std::string> Decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int hi = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return absl::InvalidArgumentError("invalid percent escape in URL");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

absl::StatusOr<SmtpUrl> ParseSmtpUrl(std::string_view text) {
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x21 || u == 0x7f) {
      return absl::InvalidArgumentError("invalid control character or space in URL");
    }
  }
  const size_t colon = text.find(':');
  bool scheme_ok = colon != std::string_view::npos && colon > 0 &&
                   std::isalpha(static_cast<unsigned char>(text[0]));
  for (size_t i = 0; scheme_ok && i < colon; ++i) {
    const char c = text[i];
    scheme_ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  }
  if (!scheme_ok) return absl::InvalidArgumentError("missing or invalid scheme in URL");
  SmtpUrl url;
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return url;  // no authority: no server named
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t split = user_info.find(':');
    ASSIGN_OR_RETURN(url.user, Decode(user_info.substr(0, split)));
    if (split != std::string_view::npos) {
      ASSIGN_OR_RETURN(url.password, Decode(user_info.substr(split + 1)));
    }
  }
  url.host_port = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return absl::InvalidArgumentError("unclosed IPv6 address bracket in URL");
    }
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      return absl::InvalidArgumentError("invalid host in URL");
    }
    if (!after.empty()) port = after.substr(1);
    host = host.substr(1, close - 1);
  } else if (const size_t c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return absl::InvalidArgumentError("invalid port in URL");
    }
  }
  ASSIGN_OR_RETURN(url.host, Decode(host));
  url.port = std::string(port);
  return url;
}

}  // namespace vornal::email
