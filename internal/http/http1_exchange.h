#ifndef VORNAL_INTERNAL_HTTP_HTTP1_EXCHANGE_H_
#define VORNAL_INTERNAL_HTTP_HTTP1_EXCHANGE_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/http/body_source.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::http {

class Http1Link;
class ServerCore;

// One request and its response on an HTTP/1.1 connection, as its handler
// task sees them: reads the body from, and writes the serialized response
// into, the connection's shared state.
//
// Thread safety: the connection fills request() before the task starts;
// from then on the exchange belongs to the task (the connection only cancels
// the request).
class Http1Exchange final : public ResponseWriter, public BodySource {
 public:
  explicit Http1Exchange(std::shared_ptr<Http1Link> link);
  ~Http1Exchange() override;

  Request& request() { return request_; }
  // Runs the handler and ends the response.
  void Run(ServerCore& core);
  // Runs a handler that neither blocks nor waits (see NonBlockingRoute) on
  // the connection's I/O thread and ends the response; the connection reads
  // its next request itself.
  void RunHere(ServerCore& core);

  absl::StatusOr<size_t> Read(char* buf, size_t len) override;

 protected:
  absl::Status SendToPeer(std::string_view body, bool last) override;
  void AbortToPeer() override { Abort(); }

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };

  // Writes the status line and fields into `out` and picks the framing.
  void BuildHead(size_t body_size, bool last, std::string& out);
  // Makes the connection close without finishing the response.
  void Abort();
  // Before the handler starts: waits while the caller is past its share of held bytes (see
  // Http1Link::queued_held_), until the request is cancelled at the latest.
  void WaitForShare();
  // Before the handler queues more of its answer: waits while what waits for the peer is
  // past the caller's share. Unavailable once the request was cancelled meanwhile.
  absl::Status WaitToQueue();
  // Hands the queued output to the socket: directly when allowed, else
  // through the I/O thread. REQUIRES: `lock` holds the link's mutex.
  void PushOutput(std::unique_lock<std::mutex>& lock);
  // After an answer: reads the connection's next request on this task when
  // the connection allows it (see Http1Link::task_may_read_). Returns it
  // ready to serve, or null once the connection went back to the I/O thread.
  static std::shared_ptr<Http1Exchange> TakeNext(const std::shared_ptr<Http1Link>& link,
                                                 ServerCore& core);

  std::shared_ptr<Http1Link> link_;
  Request request_;
  bool head_built_ = false;
  // Served on the I/O thread, which writes what does not fit the send buffer
  // (nobody else would): the answer is queued whole instead of waiting for room.
  bool here_ = false;
  Framing framing_ = Framing::kNone;
};

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_HTTP1_EXCHANGE_H_
