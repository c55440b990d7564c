#ifndef VORNAL_PKG_TRANSPORT_SOCKET_TRANSPORT_H_
#define VORNAL_PKG_TRANSPORT_SOCKET_TRANSPORT_H_

#include <cstddef>
#include <string_view>
#include <utility>

#include "pkg/transport/transport.h"
#include "pkg/transport/unique_fd.h"

namespace vornal::transport {

// A plain connected socket (TCP or unix), non-blocking, owned.
class SocketTransport : public Transport {
 public:
  // REQUIRES: `fd` is a connected, non-blocking stream socket.
  explicit SocketTransport(UniqueFd fd);

  absl::StatusOr<size_t> Read(char* buffer, size_t size, absl::Time deadline) override;
  absl::Status Write(std::string_view data, absl::Time deadline) override;
  int fd() const override { return fd_.get(); }
  bool HasBufferedInput() const override { return false; }

  // Gives up the socket, for a protocol that goes on over TLS on it (STARTTLS); the transport
  // is unusable afterwards.
  UniqueFd Release() { return std::move(fd_); }

 private:
  UniqueFd fd_;
};

}  // namespace vornal::transport

#endif  // VORNAL_PKG_TRANSPORT_SOCKET_TRANSPORT_H_
