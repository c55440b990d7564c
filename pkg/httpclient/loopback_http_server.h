#ifndef VORNAL_PKG_HTTPCLIENT_LOOPBACK_HTTP_SERVER_H_
#define VORNAL_PKG_HTTPCLIENT_LOOPBACK_HTTP_SERVER_H_

// For tests: a small HTTP/1.1 server on a free 127.0.0.1 port that answers each request
// with what a handler returns and records every request it got. Fakes of outside HTTP
// services are built on it:
//
//   LoopbackHttpServer server([](const ReceivedRequest& request) {
//     return request.path == "/health" ? CannedResponse{200, "OK", {}, "{}"}
//                                      : CannedResponse{404, "Not Found", {}, ""};
//   });
//   ... client talks to server.BaseUrl() ...
//   EXPECT_EQ(server.Requests().size(), 1);
//
// It understands requests with a Content-Length body (what libcurl sends), keeps
// connections open between requests and serves each connection on a thread of its own.
//
// Thread-safety: the handler runs on connection threads, possibly several at once.
// Requests() may be called at any time. The destructor stops and joins every thread.

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "pkg/httpclient/client.h"

namespace vornal::httpclient {

struct ReceivedRequest {
  std::string method;
  // The request target as sent ("/api/v2/write?org=o"), and its two halves.
  std::string target;
  std::string path;
  std::string raw_query;
  std::vector<Header> headers;
  std::string body;

  // The value of the first header named `name` (any case), or null.
  const std::string* FindHeader(std::string_view name) const;
};

struct CannedResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<Header> headers;
  std::string body;
  // True: no Content-Length; the body ends when the server closes the connection.
  bool close_delimited = false;
  // Non-zero: the body goes out one byte at a time with this pause before each byte (a slow
  // server); the server's destruction cuts it short.
  absl::Duration body_byte_delay = absl::ZeroDuration();
};

// The pairs of a query or form text, decoded ("+" as a blank), in order.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view text);

class LoopbackHttpServer {
 public:
  using Handler = std::function<CannedResponse(const ReceivedRequest&)>;

  // Listens at once; throws std::runtime_error when no socket can be had.
  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string BaseUrl() const;
  // Every request so far, in the order they arrived.
  std::vector<ReceivedRequest> Requests() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  const Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  mutable absl::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<int> connection_fds_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> connection_threads_ ABSL_GUARDED_BY(mu_);
  std::vector<ReceivedRequest> requests_ ABSL_GUARDED_BY(mu_);
};

}  // namespace vornal::httpclient

#endif  // VORNAL_PKG_HTTPCLIENT_LOOPBACK_HTTP_SERVER_H_
