#ifndef VORNAL_BRIMWIRE_SOCKETCORE_RESOLVER_H_
#define VORNAL_BRIMWIRE_SOCKETCORE_RESOLVER_H_

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vornal::socketcore {

struct Resolved {
  // True when the wait reached `deadline_ns` first; the lookup is abandoned.
  bool cut = false;
  // getaddrinfo's result code (0 for success).
  int code = 0;
  std::string error;
  std::vector<sockaddr_storage> addresses;
};

// Lookup threads the process runs at once, abandoned ones included.
inline constexpr int kMaxLookupThreads = 16;

// Resolves `host` (a name or a literal address) with the system resolver, for TCP, in the
// resolver's order. The lookup runs on a helper thread so that the wait can end at
// `deadline_ns` (monotonic nanoseconds; 0 for no limit); an abandoned lookup finishes on its
// own and frees what it got. With kMaxLookupThreads lookups under way it fails at once with
// EAI_AGAIN, "too many name lookups at once: try again later".
Resolved Resolve(const std::string& host, const std::string& service, int64_t deadline_ns,
                 bool passive = false);

}  // namespace vornal::socketcore

#endif  // VORNAL_BRIMWIRE_SOCKETCORE_RESOLVER_H_
