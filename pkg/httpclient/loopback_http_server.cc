#include "pkg/httpclient/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "pkg/httpclient/url.h"

namespace vornal::httpclient {
namespace {

// Reads until `buffer` holds `size` bytes; false when the peer closed first.
bool ReadAtLeast(int fd, std::string& buffer, size_t size) {
  char chunk[16384];
  while (buffer.size() < size) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Reads one request from `fd`, keeping bytes after it in `buffer`; false at end of stream
// or on a request it cannot read.
bool ReadRequest(int fd, std::string& buffer, ReceivedRequest& request) {
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadAtLeast(fd, buffer, buffer.size() + 1)) return false;
  }
  std::vector<absl::string_view> lines =
      absl::StrSplit(absl::string_view(buffer).substr(0, end), "\r\n");
  std::vector<absl::string_view> start = absl::StrSplit(lines[0], ' ');
  if (start.size() != 3) return false;
  request.method = std::string(start[0]);
  request.target = std::string(start[1]);
  const size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  request.raw_query = question == std::string::npos ? "" : request.target.substr(question + 1);
  size_t length = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == absl::string_view::npos) continue;
    Header header{std::string(absl::StripAsciiWhitespace(lines[i].substr(0, colon))),
                  std::string(absl::StripAsciiWhitespace(lines[i].substr(colon + 1)))};
    if (absl::EqualsIgnoreCase(header.name, "Content-Length") &&
        !absl::SimpleAtoi(header.value, &length)) {
      return false;
    }
    request.headers.push_back(std::move(header));
  }
  const size_t body_start = end + 4;
  if (!ReadAtLeast(fd, buffer, body_start + length)) return false;
  request.body = buffer.substr(body_start, length);
  buffer.erase(0, body_start + length);
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

const std::string* ReceivedRequest::FindHeader(std::string_view name) const {
  for (const Header& header : headers) {
    if (absl::EqualsIgnoreCase(header.name, absl::string_view(name.data(), name.size()))) {
      return &header.value;
    }
  }
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (absl::string_view pair :
       absl::StrSplit(absl::string_view(text.data(), text.size()), '&', absl::SkipEmpty())) {
    std::string plain(pair);
    for (char& c : plain) {
      if (c == '+') c = ' ';
    }
    const size_t equals = plain.find('=');
    pairs.emplace_back(PercentDecode(plain.substr(0, equals)),
                       equals == std::string::npos ? "" : PercentDecode(plain.substr(equals + 1)));
  }
  return pairs;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listen_fd_ >= 0) close(listen_fd_);
    throw std::runtime_error("loopback HTTP server: no listening socket");
  }
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  std::vector<std::thread> threads;
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    // Wakes the blocked accept() and read() calls; the descriptors are closed by their
    // owners.
    shutdown(listen_fd_, SHUT_RDWR);
    for (const int fd : connection_fds_) shutdown(fd, SHUT_RDWR);
  }
  accept_thread_.join();
  {
    absl::MutexLock lock(&mu_);
    threads.swap(connection_threads_);
  }
  for (std::thread& thread : threads) thread.join();
  close(listen_fd_);
}

std::string LoopbackHttpServer::BaseUrl() const { return absl::StrCat("http://127.0.0.1:", port_); }

std::vector<ReceivedRequest> LoopbackHttpServer::Requests() const {
  absl::MutexLock lock(&mu_);
  return requests_;
}

void LoopbackHttpServer::AcceptLoop() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    absl::MutexLock lock(&mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) close(fd);
      return;
    }
    connection_fds_.push_back(fd);
    connection_threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void LoopbackHttpServer::Serve(int fd) {
  std::string buffer;
  for (;;) {
    ReceivedRequest request;
    if (!ReadRequest(fd, buffer, request)) break;
    {
      absl::MutexLock lock(&mu_);
      requests_.push_back(request);
    }
    const CannedResponse answer = handler_(request);
    std::string text = absl::StrCat("HTTP/1.1 ", answer.status, " ", answer.reason, "\r\n");
    if (answer.close_delimited) {
      absl::StrAppend(&text, "Connection: close\r\n");
    } else {
      absl::StrAppend(&text, "Content-Length: ", answer.body.size(), "\r\n");
    }
    for (const Header& header : answer.headers) {
      absl::StrAppend(&text, header.name, ": ", header.value, "\r\n");
    }
    absl::StrAppend(&text, "\r\n");
    if (answer.body_byte_delay == absl::ZeroDuration()) {
      absl::StrAppend(&text, answer.body);
      if (!WriteAll(fd, text) || answer.close_delimited) break;
      continue;
    }
    bool written = WriteAll(fd, text);
    for (size_t i = 0; written && i < answer.body.size(); ++i) {
      {
        absl::MutexLock lock(&mu_);
        if (mu_.AwaitWithTimeout(absl::Condition(&stopping_), answer.body_byte_delay)) {
          written = false;
          break;
        }
      }
      written = WriteAll(fd, std::string_view(answer.body).substr(i, 1));
    }
    if (!written || answer.close_delimited) break;
  }
  absl::MutexLock lock(&mu_);
  std::erase(connection_fds_, fd);
  close(fd);
}

}  // namespace vornal::httpclient
