#include "tests/hostile/holding_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "tests/hostile/loopback_http.h"

namespace vornal::hostiletest {

HoldingRelay::HoldingRelay(int target_port, std::string collection)
    : target_port_(target_port), collection_(std::move(collection)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener_, 128) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  accepting_ = std::thread([this] { Accept(); });
}

HoldingRelay::~HoldingRelay() {
  Release();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    delay_ = std::chrono::milliseconds(0);
    for (const int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  released_.notify_all();
  shutdown(listener_, SHUT_RDWR);
  if (accepting_.joinable()) accepting_.join();
  // No connection comes after the accepting thread ended.
  for (std::thread& thread : threads_) thread.join();
  for (const int fd : fds_) close(fd);
  close(listener_);
}

void HoldingRelay::Hold() {
  const std::lock_guard<std::mutex> lock(mutex_);
  holding_ = true;
}

void HoldingRelay::Release() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
  }
  released_.notify_all();
}

void HoldingRelay::Delay(std::chrono::milliseconds delay) {
  const std::lock_guard<std::mutex> lock(mutex_);
  delay_ = delay;
}

int HoldingRelay::Held() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

void HoldingRelay::Accept() {
  while (true) {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ConnectFrom("127.0.0.1", target_port_);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || server < 0) {
      close(client);
      if (server >= 0) close(server);
      if (stopping_) return;
      continue;
    }
    fds_.push_back(client);
    fds_.push_back(server);
    threads_.emplace_back([this, client, server] { Forward(client, server); });
    threads_.emplace_back([this, client, server] { Pump(server, client); });
  }
}

void HoldingRelay::Pump(int from, int to) {
  char buffer[65536];
  while (true) {
    const ssize_t n = recv(from, buffer, sizeof(buffer), 0);
    if (n <= 0 || !SendAll(to, std::string_view(buffer, static_cast<size_t>(n)))) break;
  }
  shutdown(to, SHUT_WR);
}

void HoldingRelay::Forward(int from, int to) {
  std::string pending;
  char buffer[65536];
  while (true) {
    const ssize_t n = recv(from, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    while (pending.size() >= 4) {
      uint32_t length = 0;
      std::memcpy(&length, pending.data(), 4);  // little-endian, as the host
      if (pending.size() < length) break;
      const std::string_view message(pending.data(), length);
      if (message.find(collection_) != std::string_view::npos) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (holding_ || delay_.count() > 0) {
          ++held_;
          const auto until = std::chrono::steady_clock::now() + delay_;
          released_.wait(lock, [this] { return !holding_ || stopping_; });
          released_.wait_until(lock, until, [this] { return stopping_; });
          --held_;
        }
      }
      if (!SendAll(to, message)) return;
      pending.erase(0, length);
    }
  }
  shutdown(to, SHUT_WR);
}

}  // namespace vornal::hostiletest
