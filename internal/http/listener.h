#ifndef VORNAL_INTERNAL_HTTP_LISTENER_H_
#define VORNAL_INTERNAL_HTTP_LISTENER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/statusor.h"

namespace vornal::http {

// A bound, listening TCP socket, not yet served. HttpServer takes it over.
// Thread safety: none needed; it is handed from start-up to the server.
class Listener {
 public:
  // Takes ownership of the listening descriptor `fd`.
  Listener(int fd, uint16_t port, std::string address);
  ~Listener();  // closes the socket unless a server took it
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port the socket really holds (the system's choice for port 0).
  uint16_t Port() const { return port_; }
  // The address as listened on: "0.0.0.0:8080".
  const std::string& Address() const { return address_; }
  // Hands the descriptor over to the caller (-1 once taken).
  int ReleaseFd();

 private:
  int fd_;
  uint16_t port_;
  std::string address_;
};

// Listens for TCP on all interfaces at `port` ("0.0.0.0:%d"); 0 lets the
// system choose. Errors: Unavailable (port in use), PermissionDenied, or
// Internal for other socket failures, with the system's message.
absl::StatusOr<std::unique_ptr<Listener>> newListener(uint16_t port);

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_LISTENER_H_
