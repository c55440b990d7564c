#include "cmd/api/settings/url_redaction.h"

namespace vornal::settings {

std::string RedactUrl(std::string_view url) {
  std::string_view scheme;
  if (const size_t end = url.find("://"); end != std::string_view::npos) {
    scheme = url.substr(0, end + 3);
    url.remove_prefix(end + 3);
  }
  if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  url = url.substr(0, url.find_first_of("?#"));
  std::string out(scheme);
  out.append(url);
  return out;
}

}  // namespace vornal::settings
