#ifndef VORNAL_CMD_API_STORAGE_REDIS_SOCKET_TRANSPORT_H_
#define VORNAL_CMD_API_STORAGE_REDIS_SOCKET_TRANSPORT_H_

#include <cstddef>
#include <string_view>

#include "cmd/api/storage/redis/transport.h"
#include "cmd/api/storage/redis/unique_fd.h"

namespace vornal::redis {

// A plain connected socket (TCP or unix), non-blocking, owned.
class SocketTransport : public Transport {
 public:
  // REQUIRES: `fd` is a connected, non-blocking stream socket.
  explicit SocketTransport(UniqueFd fd);

  absl::StatusOr<size_t> Read(char* buffer, size_t size, absl::Time deadline) override;
  absl::Status Write(std::string_view data, absl::Time deadline) override;
  int fd() const override { return fd_.get(); }
  bool HasBufferedInput() const override { return false; }

 private:
  UniqueFd fd_;
};

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_SOCKET_TRANSPORT_H_
