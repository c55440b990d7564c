#ifndef VORNAL_PKG_TRANSPORT_DIALER_H_
#define VORNAL_PKG_TRANSPORT_DIALER_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "pkg/transport/unique_fd.h"

namespace vornal::transport {

// Opens a TCP connection to `host` (a name or an IPv4/IPv6 literal) and `port`, trying each
// resolved address in turn until `deadline`. The socket is non-blocking, close-on-exec, with
// TCP_NODELAY. Unavailable (or DeadlineExceeded) naming host and port on failure; name
// resolution itself is not bounded by the deadline.
absl::StatusOr<UniqueFd> DialTcp(const std::string& host, int port, absl::Time deadline);

// Opens a connection to the unix stream socket at `path`; non-blocking and close-on-exec.
absl::StatusOr<UniqueFd> DialUnix(const std::string& path, absl::Time deadline);

}  // namespace vornal::transport

#endif  // VORNAL_PKG_TRANSPORT_DIALER_H_
