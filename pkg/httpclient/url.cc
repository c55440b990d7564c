#include "pkg/httpclient/url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "pkg/util/percent_encoding.h"

namespace vornal::httpclient {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// One part of a parsed URL; nullopt when the URL has none.
std::optional<std::string> GetPart(CURLU* handle, CURLUPart part, unsigned int flags) {
  char* text = nullptr;
  if (curl_url_get(handle, part, &text, flags) != CURLUE_OK || text == nullptr) {
    return std::nullopt;
  }
  std::string value(text);
  curl_free(text);
  return value;
}

}  // namespace

absl::StatusOr<Url> Url::Parse(std::string_view text) {
  UrlHandle handle(curl_url());
  if (handle == nullptr) return absl::ResourceExhaustedError("out of memory parsing a URL");
  const std::string copy(text);
  // The error names no part of the text: it may hold credentials.
  if (const CURLUcode rc =
          curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return absl::InvalidArgumentError(absl::StrCat("invalid URL: ", curl_url_strerror(rc)));
  }
  Url url;
  url.scheme_ = absl::AsciiStrToLower(GetPart(handle.get(), CURLUPART_SCHEME, 0).value_or(""));
  std::optional<std::string> host = GetPart(handle.get(), CURLUPART_HOST, 0);
  if (url.scheme_.empty() || !host.has_value() || host->empty()) {
    return absl::InvalidArgumentError("invalid URL: no scheme or host");
  }
  url.host_ = std::move(*host);
  std::optional<std::string> user = GetPart(handle.get(), CURLUPART_USER, CURLU_URLDECODE);
  std::optional<std::string> password = GetPart(handle.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  url.has_user_ = user.has_value() || password.has_value();
  url.user_ = user.value_or("");
  url.password_ = password.value_or("");
  url.port_ = GetPart(handle.get(), CURLUPART_PORT, 0).value_or("");
  std::optional<std::string> path = GetPart(handle.get(), CURLUPART_PATH, 0);
  if (path.has_value() && !path->empty()) url.path_ = std::move(*path);
  url.raw_query_ = GetPart(handle.get(), CURLUPART_QUERY, 0).value_or("");
  return url;
}

std::string Url::DecodedPath() const { return PercentDecode(path_); }

void Url::ClearUser() {
  user_.clear();
  password_.clear();
  has_user_ = false;
}

std::string Url::String() const {
  std::string text = Redacted();
  if (!raw_query_.empty()) absl::StrAppend(&text, "?", raw_query_);
  return text;
}

std::string Url::Redacted() const {
  std::string text = absl::StrCat(scheme_, "://", host_);
  if (!port_.empty()) absl::StrAppend(&text, ":", port_);
  absl::StrAppend(&text, path_.empty() ? "/" : path_);
  return text;
}

std::string RedactedUrl(std::string_view text) {
  absl::StatusOr<Url> url = Url::Parse(text);
  return url.ok() ? url->Redacted() : std::string("<invalid URL>");
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (absl::ascii_isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const int high =
        (text[i] == '%' && i + 2 < text.size()) ? util::HexDigitValue(text[i + 1]) : -1;
    const int low = high >= 0 ? util::HexDigitValue(text[i + 2]) : -1;
    if (low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace vornal::httpclient
