/*
 * Replaces the path segment after a listed prefix with "***" and returns other paths unchanged.
 */
#include "internal/http/logged_path.h"

#include <array>

namespace vornal::http {
namespace {

// Path prefixes whose next segment is a secret.
constexpr std::array<std::string_view, 3> kSecretSegmentPrefixes = {
    "/v1/confirmEmails/", "/v1/acceptInvites/", "/v1/invites/"};

}  // namespace

std::string LoggedPath(std::string_view path) {
  for (std::string_view prefix : kSecretSegmentPrefixes) {
    if (!path.starts_with(prefix)) continue;
    // `end` is the slash after the secret, so the rest keeps its slash; without one, everything
    // after the prefix is masked.
    const size_t end = path.find('/', prefix.size());
    std::string shown(prefix);
    shown += "***";
    if (end != std::string_view::npos) shown.append(path.substr(end));
    return shown;
  }
  return std::string(path);
}

}  // namespace vornal::http
