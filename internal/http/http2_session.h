#ifndef VORNAL_INTERNAL_HTTP_HTTP2_SESSION_H_
#define VORNAL_INTERNAL_HTTP_HTTP2_SESSION_H_

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "internal/budget/held_bytes.h"
#include "internal/http/connection_id.h"
#include "internal/http/header_list.h"
#include "internal/http/server_core.h"

namespace vornal::http {

class Http2Stream;

// An HTTP/1.1 request that asked to upgrade to h2c; it becomes stream 1.
struct UpgradeRequest {
  std::string method;
  std::string target;
  std::string host;
  HeaderList headers;
  // The decoded HTTP2-Settings payload.
  std::string settings;
};

// The HTTP/2 protocol of one connection, over an nghttp2 server session:
// streams, flow control, the frames to send. Http2Connection adds the
// socket. Settings are nghttp2's defaults except 250 concurrent streams and
// a header list limit of ServerLimits::max_header_bytes, which is enforced
// together with the field count and the connection's header budget (431). The connection-level
// window is handed back as data arrives (bytes ahead of their handler while the caller is past
// its share of held bytes wait, see PayOwed), each stream's window only as its handler reads,
// so a handler that stops reading stops only its own stream.
//
// Thread safety: runs on the connection's I/O thread, except MarkReady,
// which handler tasks call.
class Http2Session : public ConnectionBase {
 public:
  Http2Session(ServerCore& core, boost::asio::io_context& io, bool is_tls, std::string remote);
  ~Http2Session() override;

  // A stream has news (body read, response bytes, the end): the I/O thread
  // picks it up soon after, together with the others that came meanwhile.
  void MarkReady(std::shared_ptr<Http2Stream> stream);
  // A handler started, and the `n` body bytes received before are held for its caller no
  // more. True when the connection's window waits for bytes to come free (the I/O thread is
  // to be told).
  bool ReleaseReceived(size_t n);
  bool WindowWaits() const { return owes_window_.load(std::memory_order_acquire); }
  // The held-bytes budget took back the answer of stream `id`, which its peer takes nothing of,
  // for a caller that waits for bytes: the I/O thread resets the stream (CANCEL), which ends its
  // request and releases what it holds. Any thread; a stream gone by then is left.
  void EndReclaimedAnswer(int32_t id);
  const std::string& remote() const { return remote_; }
  const std::string& connection_id() const { return connection_id_; }

 protected:
  // Makes the nghttp2 session and queues the server's SETTINGS (and, for an
  // upgrade, the 101 answer and stream 1). False when it cannot start.
  bool InitSession(std::optional<UpgradeRequest> upgrade);
  // Feeds received bytes; false when the connection must end (after the
  // frames already queued, such as GOAWAY, were written).
  bool Receive(const char* data, size_t n);
  // Runs nghttp2's sender into out_, then starts a write if there is output.
  void Flush();
  // True when the connection has nothing left to do.
  bool Finished() const;
  bool WantsRead() const;
  // Ends every stream and drops the session.
  void TearDown(const absl::Status& why);

  void BeginShutdown() override;
  // The time-outs of the session: GOAWAY when it stayed without a stream for
  // too long, a reset for each stream whose answer made no progress. Runs on
  // each tick of the connection.
  void CheckTimeouts(Clock::time_point now);
  // How often CheckTimeouts must run.
  Clock::duration TickInterval() const;
  // Starts writing out_ when no write runs.
  virtual void StartWrite() = 0;

  // Bytes for the socket, filled by nghttp2's send callbacks.
  std::string out_;
  bool writing_ = false;
  bool closed_ = false;
  const std::string remote_;
  const std::string connection_id_ = NewConnectionID();

 private:
  // Hands the connection's window back for the received bytes it waits for, as far as the
  // caller's bytes now fit its shares (see OnDataChunkRecv). While it still waits and a
  // running handler of the connection waits for body bytes behind it, the newest streams
  // whose handlers have not started are refused, so that their bytes free the window.
  void PayOwed();
  // The stream's body bytes not read yet are thrown away, and neither they nor its queued
  // answer bytes are held for its caller any more.
  void DropUnread(Http2Stream& stream);

  struct SessionDeleter {
    void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
  };

  static ssize_t SendCallback(nghttp2_session*, const uint8_t* data, size_t length, int flags,
                              void* user_data);
  static int SendDataCallback(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd,
                              size_t length, nghttp2_data_source* source, void* user_data);
  static ssize_t ReadDataCallback(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                                  uint32_t* data_flags, nghttp2_data_source* source,
                                  void* user_data);
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* user_data);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int OnDataChunkRecv(nghttp2_session*, uint8_t flags, int32_t stream_id,
                             const uint8_t* data, size_t len, void* user_data);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                           void* user_data);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user_data);

  Http2Stream* FindStream(int32_t id) const;
  // The request head is complete: answer it or hand it to a handler task.
  void StartStream(Http2Stream& stream, bool end_stream);
  void BodyDone(Http2Stream& stream);
  // Starts the stream's handler task.
  // Starts the stream's handler: at once, or after the current read when
  // inside nghttp2.
  void Launch(Http2Stream& stream);
  void Dispatch(std::shared_ptr<Http2Stream> stream);
  // Takes the news of a stream that MarkReady queued.
  void Update(Http2Stream& stream);
  // Answers a stream without a handler (bad target, headers too large).
  void Answer(Http2Stream& stream, int status);
  // A stream whose wait for its body ran out: answered here, without a handler, when the
  // core has an answer for it (see ExpiredWaitAnswer); false when the handler is to start.
  bool AnswerExpiredWait(Http2Stream& stream);
  // The stream's body brought nothing for the body time-out, or fell below the minimum rate
  // (`why`): a request whose handler has not started (or not answered yet) is answered 408,
  // the handler's reads fail, and the stream ends.
  void EndStalledBody(Http2Stream& stream, std::string_view why);
  void OnReady();

  const bool is_tls_;
  // Decoded header bytes (counted twice) of the open streams.
  size_t header_bytes_ = 0;
  // Body bytes received on the streams before their handlers started, held for the remote
  // address (the caller before its credential is verified).
  budget::HeldCharge received_held_{budget::HeldBytes::Process(),
                                    budget::HeldOwnerOfAddress(remote_)};
  // Received bytes the connection's window has not got back: they came while the caller was
  // past its shares, and go back once its bytes fit again or as many come free (their handlers
  // started, their streams ended). At most
  // received_held_.bytes().
  size_t window_owed_ = 0;
  std::atomic<bool> owes_window_{false};
  // Handler tasks of this connection running now.
  std::shared_ptr<std::atomic<size_t>> running_ = std::make_shared<std::atomic<size_t>>(0);
  // Since when no stream is open; a request came at all.
  Clock::time_point idle_since_ = Clock::now();
  bool had_stream_ = false;
  bool idle_goaway_sent_ = false;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::unordered_map<int32_t, std::shared_ptr<Http2Stream>> streams_;
  // Inside an nghttp2 call: Flush must wait until it returned.
  bool in_nghttp2_ = false;
  // Streams whose handlers start once the current input was taken in.
  std::vector<std::shared_ptr<Http2Stream>> to_dispatch_;

  std::mutex ready_mutex_;
  std::vector<std::shared_ptr<Http2Stream>> ready_ ABSL_GUARDED_BY(ready_mutex_);
  bool ready_posted_ ABSL_GUARDED_BY(ready_mutex_) = false;
};

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_HTTP2_SESSION_H_
