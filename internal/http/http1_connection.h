#ifndef VORNAL_INTERNAL_HTTP_HTTP1_CONNECTION_H_
#define VORNAL_INTERNAL_HTTP_HTTP1_CONNECTION_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "boost/asio/steady_timer.hpp"
#include "boost/beast/core/flat_buffer.hpp"
#include "internal/http/body_rate.h"
#include "internal/http/connection_id.h"
#include "internal/http/http1_link.h"
#include "internal/http/http1_parser.h"
#include "internal/http/stream_types.h"

namespace vornal::http {

class Http1Exchange;
struct UpgradeRequest;

// The first stage of every client connection, and an HTTP/1.1 connection
// after it: completes the TLS handshake (ALPN "h2" hands the connection to
// Http2Connection), spots the HTTP/2 preface or an "Upgrade: h2c" request on
// cleartext connections, and otherwise serves HTTP/1.1 requests one after the
// other: keep-alive, pipelining, chunked bodies, 100-continue.
//
// The socket is read only while a request head is awaited, while its body is
// within kBodyWindow of what the handler read, and (to notice a client that
// goes away) while the handler runs.
//
// Thread safety: all methods run on the connection's I/O thread; the handler
// task meets it through Http1Link.
template <class Stream>
class Http1Connection final : public Http1Link {
 public:
  Http1Connection(ServerCore& core, boost::asio::io_context& io, std::unique_ptr<Stream> stream,
                  std::string remote);
  ~Http1Connection() override;

  // Begins serving. REQUIRES: registered and owned by a shared_ptr.
  void Start();

 protected:
  void BeginShutdown() override;
  void Close() override;
  // The held-bytes budget took back this connection's answer, which its peer takes nothing
  // of, for a caller that waits for bytes: the I/O thread closes the connection. Any thread.
  void EndReclaimedAnswer();
  void OnWake() override;
  bool OnTick(Clock::time_point now) override;

 private:
  enum class State { kStarting, kIdle, kActive, kLingering, kClosed };
  struct BodySink {
    Http1Connection* connection;
    void operator()(std::string_view data) const { connection->OnBodyBytes(data); }
  };

  std::shared_ptr<Http1Connection> Self();
  void Process();
  void OnHead();
  // Sets task_reads_ and the task's copy of it.
  void SetTaskReads(bool task_reads);
  // Runs the exchange's handler task, or its handler right here when `here`
  // (unless the connection moved on since).
  void DispatchExchange(const std::shared_ptr<Http1Exchange>& exchange, bool here);
  void OnBodyBytes(std::string_view data);
  bool ResponseComplete();
  void EndExchange();
  void StartRead();
  // While a handler task may read the next request itself: waits for the
  // socket to turn readable without reading, to notice a client that goes.
  void StartWatch();
  void OnWatch(const boost::system::error_code& ec);
  // While the task reads the connection's requests itself, the socket is
  // taken out of the reactor: registered, every request's bytes would wake
  // the I/O thread for nothing. Attach puts it back before any operation of
  // the I/O thread (and returns false when that failed: the connection is
  // closed).
  void Detach();
  bool Attach();
  void OnRead(const boost::system::error_code& ec, size_t n);
  void StartWrite();
  void WriteSome();
  void OnWritten(const boost::system::error_code& ec, size_t n);
  // Answers a request that cannot be parsed, then closes.
  void Reject(int status, std::string_view text, std::string_view detail);
  void Reject(int status, std::string_view content_type, std::string_view body,
              std::string_view detail);
  // The body of the current request brought nothing for the body time-out, or fell below the
  // minimum rate (`why`): a request not yet dispatched is answered 408 and the connection
  // closes; a running handler's reads fail.
  void EndStalledBody(std::string_view why);
  // Closes after the queued output left, half-closing first so that the
  // client reads the answer before the connection goes.
  void Linger();
  void FinishLinger();
  void SwitchToHttp2(std::optional<UpgradeRequest> upgrade);
  void CloseSocket();

  std::unique_ptr<Stream> stream_;
  const std::string remote_;
  const std::string connection_id_ = NewConnectionID();
  State state_ = State::kStarting;
  bool reading_ = false;
  bool watching_ = false;
  // The current exchange let its task read the next request (the I/O
  // thread's copy of Http1Link::task_may_read_, cleared only when the
  // exchange ends): the socket is watched, not read.
  bool task_reads_ = false;
  // The socket is out of the reactor (plain TCP only); direct_fd_ stays
  // open and is closed by us, not by the stream.
  bool detached_ = false;
  // The socket's protocol, to put it back; looked up on the first release.
  std::optional<boost::asio::ip::tcp> protocol_;
  bool writing_ = false;
  bool shutting_down_ = false;
  // Nothing was parsed yet on this connection (the HTTP/2 preface may come).
  bool first_bytes_ = true;
  // The body could not be parsed: no further request on this connection.
  bool body_failed_ = false;
  boost::beast::flat_buffer in_;
  // Where the pending read puts its bytes (prepared space of in_).
  char* read_target_ = nullptr;
  std::string writing_buf_;
  size_t writing_offset_ = 0;
  // kStarting and kIdle end here: the head (or the TLS handshake) must be
  // complete, or, between requests, the next one begun.
  Clock::time_point deadline_;
  // A request was served: later heads are timed from their first byte.
  bool served_ = false;
  // Since when the answer has been waiting to leave (zero while nothing waits), and the bytes
  // that must all leave (counted as `written_` counts) before that wait counts as progress:
  // every byte that was queued when it began. A peer that takes a byte now and then makes no
  // progress; one that reads a long answer steadily always does.
  Clock::time_point write_progress_;
  uint64_t write_drain_mark_ = 0;
  // Bytes that left the connection so far.
  uint64_t written_ = 0;
  std::shared_ptr<Http1Exchange> exchange_;
  // exchange_ opens a long-lived stream: its handler runs on a fiber.
  bool long_lived_ = false;
  // exchange_'s handler is dispatched once its body ended or brought kDispatchBodyBytes.
  bool awaiting_body_ = false;
  // exchange_'s body is ended when it brings nothing for the body time-out (see
  // ServerCore::BodyIsTimed), counted from body_progress_, or falls below the minimum rate.
  bool body_timed_ = false;
  Clock::time_point body_progress_;
  BodyRate body_rate_;
  // The handler place exchange_ holds while its body comes (see ServerCore::ReservePlace).
  HandlerPlace place_;
  std::optional<Http1RequestParser> parser_;
  BodySink body_sink_{this};
  std::unique_ptr<boost::asio::steady_timer> linger_timer_;
};

extern template class Http1Connection<TcpStream>;
extern template class Http1Connection<TlsStream>;

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_HTTP1_CONNECTION_H_
