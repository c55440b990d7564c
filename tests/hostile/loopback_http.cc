#include "tests/hostile/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"

namespace vornal::hostiletest {

int ConnectFrom(const std::string& source, int port, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

LoopbackHttp::LoopbackHttp(const std::string& source, int port, absl::Duration timeout)
    : source_(source), port_(port), timeout_(timeout) {}

LoopbackHttp::~LoopbackHttp() {
  if (fd_ >= 0) ::close(fd_);
}

bool LoopbackHttp::Connect() {
  if (fd_ >= 0) ::close(fd_);
  buffer_.clear();
  fd_ = ConnectFrom(source_, port_);
  if (fd_ < 0) return false;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(absl::ToInt64Seconds(timeout_));
  tv.tv_usec = static_cast<suseconds_t>(absl::ToInt64Microseconds(timeout_) % 1000000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return true;
}

HttpAnswer LoopbackHttp::Call(const std::string& method, const std::string& path,
                              const std::string& headers, const std::string& body) {
  HttpAnswer answer;
  std::string request = absl::StrCat(method, " ", path, " HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  if (!headers.empty()) absl::StrAppend(&request, headers, "\r\n");
  if (!body.empty() || method == "POST" || method == "PUT") {
    absl::StrAppend(&request, "Content-Length: ", body.size(), "\r\n");
  }
  absl::StrAppend(&request, "\r\n", body);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0 && !Connect()) return answer;
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (sent == request.size() && ReadAnswer(answer)) return answer;
    // A connection the server had closed: once more on a new one.
    ::close(fd_);
    fd_ = -1;
    if (answer.status == -2) return HttpAnswer{};
  }
  return HttpAnswer{};
}

bool LoopbackHttp::ReadAnswer(HttpAnswer& answer) {
  const auto fill = [this, &answer]() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n < 0) answer.status = -2;  // the time-out: no retry
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  };
  size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  const std::vector<std::string> lines = absl::StrSplit(buffer_.substr(0, head_end), "\r\n");
  if (lines.empty() || lines[0].size() < 12) return false;
  int status = 0;
  if (!absl::SimpleAtoi(lines[0].substr(9, 3), &status)) return false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    answer.headers[absl::AsciiStrToLower(lines[i].substr(0, colon))] =
        std::string(absl::StripAsciiWhitespace(lines[i].substr(colon + 1)));
  }
  buffer_.erase(0, head_end + 4);
  if (auto it = answer.headers.find("transfer-encoding");
      it != answer.headers.end() && absl::AsciiStrToLower(it->second) == "chunked") {
    // Chunks until the last, empty one; no trailers are expected.
    while (true) {
      size_t line_end;
      while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) return false;
      }
      size_t size = 0;
      if (!absl::SimpleHexAtoi(buffer_.substr(0, line_end), &size)) return false;
      while (buffer_.size() < line_end + 2 + size + 2) {
        if (!fill()) return false;
      }
      answer.body.append(buffer_, line_end + 2, size);
      buffer_.erase(0, line_end + 2 + size + 2);
      if (size == 0) break;
    }
  } else {
    size_t length = 0;
    if (auto it = answer.headers.find("content-length"); it != answer.headers.end()) {
      if (!absl::SimpleAtoi(it->second, &length)) return false;
    }
    while (buffer_.size() < length) {
      if (!fill()) return false;
    }
    answer.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
  }
  answer.status = status;
  if (auto it = answer.headers.find("connection");
      it != answer.headers.end() && absl::AsciiStrToLower(it->second) == "close") {
    ::close(fd_);
    fd_ = -1;
  }
  return true;
}

}  // namespace vornal::hostiletest
