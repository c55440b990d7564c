#include "pkg/httpclient/client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"

namespace vornal::httpclient {
namespace {

// Enough for the few servers one process talks to; more idle handles are closed.
constexpr size_t kMaxIdleHandles = 16;

void InitCurlOnce() {
  // libcurl's global set-up must run once before any handle exists.
  [[maybe_unused]] static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct Exchange {
  Response response;
  size_t max_body = 0;
  bool too_large = false;
  const std::function<bool(const sockaddr*)>* address_filter = nullptr;
  bool address_refused = false;
  bool no_room = false;
};

// Outbound connections open now, of every client of the process (kept ones included).
std::atomic<size_t> open_connections{0};

curl_socket_t OnOpenSocket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* exchange = static_cast<Exchange*>(user);
  if (exchange->address_filter != nullptr &&
      !(*exchange->address_filter)(reinterpret_cast<const sockaddr*>(&address->addr))) {
    exchange->address_refused = true;
    return CURL_SOCKET_BAD;
  }
  if (open_connections.fetch_add(1, std::memory_order_acq_rel) >= kMaxOpenConnections) {
    open_connections.fetch_sub(1, std::memory_order_acq_rel);
    exchange->no_room = true;
    return CURL_SOCKET_BAD;
  }
  const curl_socket_t fd = socket(address->family, address->socktype, address->protocol);
  if (fd == CURL_SOCKET_BAD) open_connections.fetch_sub(1, std::memory_order_acq_rel);
  return fd;
}

// libcurl keeps this with the connection it opened, so a kept connection closed later (by a
// handle reset since) comes here too.
int OnCloseSocket(void* /*user*/, curl_socket_t fd) {
  open_connections.fetch_sub(1, std::memory_order_acq_rel);
  return ::close(fd);
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  if (size * count > exchange->max_body - exchange->response.body.size()) {
    exchange->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  exchange->response.body.append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  absl::string_view line(data, size * count);
  line = absl::StripTrailingAsciiWhitespace(line);
  if (absl::StartsWith(line, "HTTP/")) {
    // A new status line (after an interim 1xx answer): only the last answer counts.
    exchange->response.headers.clear();
    const size_t space = line.find(' ');
    exchange->response.status =
        space == absl::string_view::npos
            ? std::string()
            : std::string(absl::StripAsciiWhitespace(line.substr(space + 1)));
    return size * count;
  }
  const size_t colon = line.find(':');
  if (colon != absl::string_view::npos) {
    exchange->response.headers.push_back(
        {std::string(absl::StripAsciiWhitespace(line.substr(0, colon))),
         std::string(absl::StripAsciiWhitespace(line.substr(colon + 1)))});
  }
  return size * count;
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

absl::Status TransportError(const Request& request, CURLcode code, const char* detail) {
  std::string text =
      absl::StrCat(request.method, " ", request.url.Redacted(), ": ", curl_easy_strerror(code));
  if (detail != nullptr && detail[0] != '\0') absl::StrAppend(&text, " (", detail, ")");
  if (code == CURLE_OPERATION_TIMEDOUT) return absl::DeadlineExceededError(text);
  return absl::UnavailableError(text);
}

}  // namespace

const std::string* Response::FindHeader(std::string_view name) const {
  for (const Header& header : headers) {
    if (absl::EqualsIgnoreCase(header.name, absl::string_view(name.data(), name.size()))) {
      return &header.value;
    }
  }
  return nullptr;
}

Client::Client(ClientOptions options) : options_(options) { InitCurlOnce(); }

Client::~Client() {
  absl::MutexLock lock(&mu_);
  for (void* handle : idle_) curl_easy_cleanup(handle);
}

void* Client::Acquire() const {
  {
    absl::MutexLock lock(&mu_);
    if (!idle_.empty()) {
      void* handle = idle_.back();
      idle_.pop_back();
      // Options go back to their defaults; open connections stay for reuse.
      curl_easy_reset(handle);
      return handle;
    }
  }
  return curl_easy_init();
}

void Client::Release(void* handle) const {
  {
    absl::MutexLock lock(&mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

absl::StatusOr<Response> Client::Do(const Request& request) const {
  // A line break would let a value start a header (or a request) of its own.
  if (HasLineBreak(request.method)) return absl::InvalidArgumentError("invalid HTTP method");
  bool has_content_type = false;
  Slist headers;
  for (const Header& header : request.headers) {
    if (HasLineBreak(header.name) || HasLineBreak(header.value) ||
        header.name.find(':') != std::string::npos || header.name.empty()) {
      return absl::InvalidArgumentError(
          absl::StrCat("invalid HTTP header name or value for ", request.url.Redacted()));
    }
    if (absl::EqualsIgnoreCase(header.name, "Content-Type")) has_content_type = true;
    headers.reset(curl_slist_append(headers.release(),
                                    absl::StrCat(header.name, ": ", header.value).c_str()));
  }
  // libcurl's own defaults otherwise: a form content type on every POST, and a wait for
  // "100 Continue" before larger bodies.
  if (!has_content_type) headers.reset(curl_slist_append(headers.release(), "Content-Type:"));
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  if (headers == nullptr) return absl::ResourceExhaustedError("out of memory building a request");

  CURL* easy = static_cast<CURL*>(Acquire());
  if (easy == nullptr) return absl::ResourceExhaustedError("out of memory building a request");

  Exchange exchange;
  exchange.max_body = options_.max_response_bytes;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  const std::string url = request.url.String();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  // Refuses an announced length before any of the body is read; OnBody bounds the rest.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(options_.max_response_bytes));
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  if (request.basic_auth.has_value()) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy, CURLOPT_USERNAME, request.basic_auth->user.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, request.basic_auth->password.c_str());
  }
  if (options_.connect_timeout > absl::ZeroDuration()) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(absl::ToInt64Milliseconds(options_.connect_timeout)));
  }
  if (options_.timeout > absl::ZeroDuration()) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(absl::ToInt64Milliseconds(options_.timeout)));
  }
  if (!options_.use_environment_proxy) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  // Every connection counts against the process's bound; a kept handle keeps one.
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &OnCloseSocket);
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
  if (options_.address_filter) {
    exchange.address_filter = &options_.address_filter;
    // A refused address must not be skipped in favour of a kept connection to it either.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }

  const CURLcode code = curl_easy_perform(easy);
  long status_code = 0;
  if (code == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status_code);
  if (code == CURLE_OK) {
    char* redirect = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK &&
        redirect != nullptr) {
      exchange.response.redirect_url = redirect;
    }
  }
  // The handle must not keep pointers into this call's buffers and lists.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, nullptr);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
  Release(easy);

  if (exchange.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return absl::ResourceExhaustedError(absl::StrCat(request.method, " ", request.url.Redacted(),
                                                     ": the answer exceeds the limit of ",
                                                     options_.max_response_bytes, " bytes"));
  }
  if (code != CURLE_OK && exchange.address_refused) {
    return absl::PermissionDeniedError(
        absl::StrCat(request.method, " ", request.url.Redacted(), ": address refused"));
  }
  if (code != CURLE_OK && exchange.no_room) {
    return absl::UnavailableError(absl::StrCat(request.method, " ", request.url.Redacted(),
                                               ": too many outbound connections open"));
  }
  if (code != CURLE_OK) return TransportError(request, code, error_buffer);
  exchange.response.status_code = static_cast<int>(status_code);
  if (exchange.response.status.empty()) {
    exchange.response.status = std::to_string(status_code);
  }
  return std::move(exchange.response);
}

}  // namespace vornal::httpclient
