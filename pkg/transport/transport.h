#ifndef VORNAL_PKG_TRANSPORT_TRANSPORT_H_
#define VORNAL_PKG_TRANSPORT_TRANSPORT_H_

#include <cstddef>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace vornal::transport {

// A connected byte stream to one server: a plain socket (TCP or unix) or TLS over TCP. The
// descriptor is non-blocking; every call waits with poll() until its deadline, so a caller
// sees blocking calls that never hang past the deadline.
//
// Failures: DeadlineExceeded when the deadline passes, Unavailable for anything else (the
// peer closed the connection, a socket or TLS error). After a failure the stream is unusable.
//
// Thread-safety: not thread-safe; one thread uses a transport at a time.
class Transport {
 public:
  virtual ~Transport() = default;

  // Reads at least one and at most `size` bytes into `buffer`.
  virtual absl::StatusOr<size_t> Read(char* buffer, size_t size, absl::Time deadline) = 0;
  // Writes all of `data`.
  virtual absl::Status Write(std::string_view data, absl::Time deadline) = 0;
  // The socket, for a caller that polls it together with other descriptors.
  virtual int fd() const = 0;
  // True when bytes were received and decoded but not yet read: poll() on fd() cannot tell.
  virtual bool HasBufferedInput() const = 0;
};

}  // namespace vornal::transport

#endif  // VORNAL_PKG_TRANSPORT_TRANSPORT_H_
