#ifndef VORNAL_TESTS_HOSTILE_LOOPBACK_HTTP_H_
#define VORNAL_TESTS_HOSTILE_LOOPBACK_HTTP_H_

#include <map>
#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace vornal::hostiletest {

// A TCP connection to 127.0.0.1:`port` from the loopback address `source`; -1 on failure. A
// `receive_buffer` above 0 is set before the connection, so that a slow reader's window stays
// small.
int ConnectFrom(const std::string& source, int port, int receive_buffer = 0);

// Writes all of `bytes` to the socket `fd`; false once a write fails.
bool SendAll(int fd, std::string_view bytes);

// One HTTP/1.1 answer; status -1 when none came (refused, closed, or the time-out passed).
struct HttpAnswer {
  int status = -1;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A keep-alive HTTP/1.1 connection to 127.0.0.1:`port` from the loopback address `source`
// (127.0.0.2, 127.0.0.3, ...), so that the server sees each test caller at an address of its
// own. Requests go one after the other; each waits at most `timeout` for its answer (a body
// with its length, or chunked). Not thread-safe: one connection per thread.
class LoopbackHttp {
 public:
  LoopbackHttp(const std::string& source, int port, absl::Duration timeout = absl::Seconds(5));
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  // Sends `method` `path` with `headers` (each "Name: value") and `body`; reconnects first when
  // the server closed the connection.
  HttpAnswer Call(const std::string& method, const std::string& path,
                  const std::string& headers = "", const std::string& body = "");

 private:
  bool Connect();
  bool ReadAnswer(HttpAnswer& answer);

  const std::string source_;
  const int port_;
  const absl::Duration timeout_;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace vornal::hostiletest

#endif  // VORNAL_TESTS_HOSTILE_LOOPBACK_HTTP_H_
