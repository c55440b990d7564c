// Loopback helpers of the limit tests: a server with small limits and raw
// connections that misbehave on purpose.
#ifndef VORNAL_INTERNAL_HTTP_LIMITS_TEST_SUPPORT_H_
#define VORNAL_INTERNAL_HTTP_LIMITS_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "internal/http/http_server.h"
#include "internal/http/listener.h"
#include "internal/http/router.h"
#include "internal/sched/worker_pool.h"

namespace vornal::http::testing {

// Limits small enough that every time-out fires within a test's patience.
inline budget::ServerLimits FastLimits() {
  budget::ServerLimits limits;
  limits.head_timeout = absl::Milliseconds(200);
  limits.idle_timeout = absl::Milliseconds(300);
  limits.http2_idle_timeout = absl::Milliseconds(300);
  limits.write_timeout = absl::Milliseconds(300);
  return limits;
}

// A raw TCP connection for bytes no client library would send.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) Close();
  }
  ~RawConnection() { Close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // A small receive buffer, so that a peer that does not read fills it soon.
  void ShrinkReceiveBuffer(int size = 4096) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }

  // Each send goes out as it is (no coalescing of small writes).
  void NoDelay() {
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(n);
    }
    return true;
  }
  // Sends without blocking until the socket is full; returns the bytes sent.
  size_t SendUntilFull(size_t limit) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    std::string chunk(64 * 1024, 'x');
    size_t sent = 0;
    // A full socket stays full for a while before we believe it.
    int idle_rounds = 0;
    while (sent < limit && idle_rounds < 8) {
      ssize_t n = ::send(fd_, chunk.data(), std::min(chunk.size(), limit - sent), MSG_NOSIGNAL);
      if (n > 0) {
        sent += n;
        idle_rounds = 0;
        continue;
      }
      pollfd pfd{fd_, POLLOUT, 0};
      if (::poll(&pfd, 1, 25) == 0) ++idle_rounds;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return sent;
  }
  // Reads until the server closes, or `ms` pass; `closed` tells which.
  std::string ReadAll(int ms = 10000, bool* closed = nullptr) {
    std::string out;
    char buf[65536];
    if (closed != nullptr) *closed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 10) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) {
        if (closed != nullptr) *closed = true;
        break;
      }
      out.append(buf, n);
    }
    return out;
  }
  // Reads until what came holds `needle` `times` times, the server closes,
  // or `ms` pass.
  std::string ReadUntil(std::string_view needle, int times = 1, int ms = 10000) {
    std::string out;
    char buf[65536];
    auto found = [&]() {
      int count = 0;
      for (size_t at = out.find(needle); at != std::string::npos;
           at = out.find(needle, at + needle.size())) {
        ++count;
      }
      return count;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (found() < times && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 10) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Waits up to 5 s for `done`.
inline bool Eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A gate that handlers wait on until the test opens it (or 5 s pass).
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(5), [this]() { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// One HttpServer on a loopback port with the given options.
class LimitedServer {
 public:
  LimitedServer(Router& router, sched::WorkerPool& pool, HttpServer::Options options)
      : server_(std::make_unique<HttpServer>(router.AsHandler(), pool, options)) {
    absl::StatusOr<std::unique_ptr<Listener>> listener = newListener(0);
    EXPECT_TRUE(listener.ok()) << listener.status();
    port_ = (*listener)->Port();
    EXPECT_TRUE(server_->Serve(*std::move(listener)).ok());
  }
  uint16_t port() const { return port_; }
  HttpServer& server() { return *server_; }

 private:
  std::unique_ptr<HttpServer> server_;
  uint16_t port_ = 0;
};

}  // namespace vornal::http::testing

#endif  // VORNAL_INTERNAL_HTTP_LIMITS_TEST_SUPPORT_H_
