#ifndef VORNAL_INTERNAL_HTTP_HTTP2_STREAM_H_
#define VORNAL_INTERNAL_HTTP_HTTP2_STREAM_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "internal/budget/held_bytes.h"
#include "internal/http/body_rate.h"
#include "internal/http/body_source.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/http/server_core.h"
#include "internal/sched/condition.h"

namespace vornal::http {

class Http2Session;
class ServerCore;

// Response bytes of one stream queued for DATA frames before its handler
// blocks in Write.
inline constexpr size_t kStreamSendLimit = 256 * 1024;

// One of the handlers a connection may run at a time (ServerLimits::max_connection_handlers):
// taken by a stream whose request waits for its body (it counts as soon as it holds a handler
// place of the process) or whose handler starts, and held until that handler ends.
class ConnectionHandlerUnit {
 public:
  ConnectionHandlerUnit() = default;
  // One of `max` units of `running`; empty when all are taken.
  static ConnectionHandlerUnit TryTake(std::shared_ptr<std::atomic<size_t>> running, size_t max);
  ConnectionHandlerUnit(ConnectionHandlerUnit&& other) noexcept = default;
  ConnectionHandlerUnit& operator=(ConnectionHandlerUnit&& other) noexcept {
    if (this != &other) {
      Release();
      running_ = std::move(other.running_);
    }
    return *this;
  }
  ~ConnectionHandlerUnit() { Release(); }

  explicit operator bool() const { return running_ != nullptr; }

 private:
  explicit ConnectionHandlerUnit(std::shared_ptr<std::atomic<size_t>> running)
      : running_(std::move(running)) {}
  void Release();

  std::shared_ptr<std::atomic<size_t>> running_;
};

// One HTTP/2 stream: the request, its body as it arrives, and the response
// its handler writes, on their way between the handler task and the
// session's I/O thread.
//
// Thread safety: request() is filled on the I/O thread before the handler
// task starts, and belongs to the task from then on. The fields under
// mutex_ are shared; the session's own bookkeeping (the `io_` fields) is
// touched on the I/O thread only.
class Http2Stream final : public ResponseWriter,
                          public BodySource,
                          public std::enable_shared_from_this<Http2Stream> {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  Http2Stream(std::shared_ptr<Http2Session> session, int32_t id);
  ~Http2Stream() override;

  int32_t id() const { return id_; }
  Request& request() { return request_; }
  // Runs the handler and ends the response.
  void Run(ServerCore& core);

  absl::StatusOr<size_t> Read(char* buf, size_t len) override;

 protected:
  absl::Status SendToPeer(std::string_view body, bool last) override;
  // Has the session reset the stream.
  void AbortToPeer() override;

 private:
  friend class Http2Session;

  // Tells the session there is news for the I/O thread (once per batch).
  void NotifyLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  const std::shared_ptr<Http2Session> session_;
  const int32_t id_;
  Request request_;
  // The answer bytes queued and not yet framed, held for the caller's address; the handler
  // waits to queue more while they do not fit its shares.
  budget::HeldCharge answer_held_;
  // The handler queued answer bytes before (its thread only).
  bool wrote_ = false;

  // I/O thread only.
  std::string io_path_;
  size_t io_header_bytes_ = 0;
  size_t io_header_fields_ = 0;
  // What the stream's headers count against the connection's budget.
  size_t io_header_charge_ = 0;
  bool io_headers_too_large_ = false;
  // Since when the answer bytes queued at that moment wait to leave; zero while none wait.
  // Only their whole departure is progress (see Http2Session::OnTick): a peer that takes a
  // byte now and then does not hold the stream open.
  std::chrono::steady_clock::time_point io_blocked_since_{};
  // out_appended_ when io_blocked_since_ was set: the end of the bytes that must have left.
  uint64_t io_drain_mark_ = 0;
  bool io_dispatched_ = false;
  // The handler starts once the request ended, brought kEarlyStartBody
  // bytes, or at io_start_by_ (see DispatchWait).
  bool io_waits_for_body_ = false;
  std::chrono::steady_clock::time_point io_start_by_{};
  // The body is ended when it brings nothing for the body time-out (see
  // ServerCore::BodyIsTimed), counted from io_body_progress_.
  bool io_body_timed_ = false;
  std::chrono::steady_clock::time_point io_body_progress_{};
  // The body falls below the minimum rate (see ServerLimits::min_body_rate) while timed.
  BodyRate io_body_rate_;
  // The handler place the stream holds while its body comes (see ServerCore::ReservePlace),
  // and its unit of the connection's handlers.
  HandlerPlace io_place_;
  ConnectionHandlerUnit io_unit_;
  bool io_submitted_ = false;
  bool io_deferred_ = false;
  // The response's last frame was sent, at io_ended_at_.
  bool io_ended_ = false;
  std::chrono::steady_clock::time_point io_ended_at_{};
  // Request body bytes that arrived after the response ended, thrown away.
  size_t io_discarded_after_end_ = 0;
  // Refused to free the connection's window for the streams whose handlers run.
  bool io_refused_ = false;

  std::mutex mutex_;
  // Waited on by the handler, which may be a long-lived stream's fiber.
  sched::Condition changed_;
  // Body bytes received and not yet read, from body_offset_ on.
  std::string body_ ABSL_GUARDED_BY(mutex_);
  size_t body_offset_ ABSL_GUARDED_BY(mutex_) = 0;
  bool body_done_ ABSL_GUARDED_BY(mutex_) = false;
  // Bytes the handler read that the flow-control window has not got back.
  size_t unconsumed_ ABSL_GUARDED_BY(mutex_) = 0;
  // Body bytes that came before the handler started, held for the caller until it starts
  // (from then on they are its own, as what it reads is) or the stream ends.
  size_t received_held_ ABSL_GUARDED_BY(mutex_) = 0;
  bool handler_started_ ABSL_GUARDED_BY(mutex_) = false;
  // The handler waits for body bytes that have not come.
  bool read_waits_ ABSL_GUARDED_BY(mutex_) = false;
  // Set once the stream is gone (reset, or the connection closed).
  absl::Status error_ ABSL_GUARDED_BY(mutex_);
  // The head, once the handler sent it.
  bool head_ready_ ABSL_GUARDED_BY(mutex_) = false;
  int head_status_ ABSL_GUARDED_BY(mutex_) = 0;
  Fields head_fields_ ABSL_GUARDED_BY(mutex_);
  // Response body bytes not yet framed, from out_offset_ on.
  std::string out_ ABSL_GUARDED_BY(mutex_);
  size_t out_offset_ ABSL_GUARDED_BY(mutex_) = 0;
  // Response body bytes ever queued: those framed are out_appended_ less the unframed rest.
  uint64_t out_appended_ ABSL_GUARDED_BY(mutex_) = 0;
  // The handler ended the response; trailers_ go after out_.
  bool eof_ ABSL_GUARDED_BY(mutex_) = false;
  Fields trailers_ ABSL_GUARDED_BY(mutex_);
  bool aborted_ ABSL_GUARDED_BY(mutex_) = false;
  // The abort is a cancelled call's whose answer the peer did not take: reset with CANCEL.
  bool abandoned_ ABSL_GUARDED_BY(mutex_) = false;
  // Queued in the session's ready list.
  bool queued_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_HTTP2_STREAM_H_
