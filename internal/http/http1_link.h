#ifndef VORNAL_INTERNAL_HTTP_HTTP1_LINK_H_
#define VORNAL_INTERNAL_HTTP_HTTP1_LINK_H_

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "internal/budget/held_bytes.h"
#include "internal/http/server_core.h"
#include "internal/sched/condition.h"

namespace vornal::http {

class Http1Exchange;

// Bytes of request body read ahead of the handler before the connection
// stops reading from the socket.
inline constexpr size_t kBodyWindow = 256 * 1024;
// Response bytes queued for the socket before a writing handler blocks.
inline constexpr size_t kSendLimit = 256 * 1024;

// The state an HTTP/1.1 connection (on its I/O thread) shares with the
// handler task of its current request (Http1Exchange): the request body read
// so far, the response bytes waiting for the socket, and how the exchange
// stands. One exchange at a time; the connection resets it between requests.
//
// Thread safety: the fields are guarded by mutex_; `changed_` signals every
// change a handler may wait for (body bytes, room to write, close).
class Http1Link : public ConnectionBase {
 public:
  using ConnectionBase::ConnectionBase;

 protected:
  friend class Http1Exchange;

  // Asks the I/O thread to look at the shared state (once per batch).
  void WakeIoLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Runs on the I/O thread after WakeIoLocked.
  virtual void OnWake() = 0;
  // Brings queued_held_ to the answer bytes that wait to leave now (none once closed).
  void CountQueuedLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  std::mutex mutex_;
  // Waited on by the handler, which may be a long-lived stream's fiber.
  sched::Condition changed_;
  // Body bytes received and not yet read, from body_offset_ on.
  std::string body_ ABSL_GUARDED_BY(mutex_);
  size_t body_offset_ ABSL_GUARDED_BY(mutex_) = 0;
  bool body_done_ ABSL_GUARDED_BY(mutex_) = false;
  absl::Status body_error_ ABSL_GUARDED_BY(mutex_);
  // The connection stopped parsing the body until the handler reads.
  bool body_paused_ ABSL_GUARDED_BY(mutex_) = false;
  // "100 Continue" is owed on the first read of the body.
  bool want_continue_ ABSL_GUARDED_BY(mutex_) = false;
  // Response bytes for the socket, and how many are being written now.
  std::string out_ ABSL_GUARDED_BY(mutex_);
  size_t in_flight_ ABSL_GUARDED_BY(mutex_) = 0;
  // Answer bytes that wait for the socket (out_, and what a write under way has not sent yet),
  // held for the connection's remote address as an HTTP/2 stream's queued answer is: a peer
  // that takes nothing holds its caller's share, not memory outside the budget. Counted once
  // they wait (a handler blocks for room, a write sent part of them, the handler's write
  // ended with bytes left), so that an answer the socket takes at once never touches the
  // budget; the handler's gate and its further writes wait while the caller is past its share
  // (see Http1Exchange). Made by the connection, for its remote address.
  std::optional<budget::HeldCharge> queued_held_;
  // What queued_held_ counts of them, and the bytes of a direct write and of the I/O
  // thread's write not sent yet.
  size_t queued_counted_ ABSL_GUARDED_BY(mutex_) = 0;
  size_t direct_unsent_ ABSL_GUARDED_BY(mutex_) = 0;
  size_t io_unsent_ ABSL_GUARDED_BY(mutex_) = 0;
  bool wake_posted_ ABSL_GUARDED_BY(mutex_) = false;
  // The handler's response is complete in out_ (or aborted).
  bool response_done_ ABSL_GUARDED_BY(mutex_) = false;
  bool aborted_ ABSL_GUARDED_BY(mutex_) = false;
  // The connection stays open after this response.
  bool keep_alive_ ABSL_GUARDED_BY(mutex_) = true;
  // The socket is gone: reads and writes fail.
  bool closed_ ABSL_GUARDED_BY(mutex_) = false;

  // On plain TCP the handler task writes its answer to the socket itself
  // (without blocking) when no write of the I/O thread runs: that saves
  // waking the I/O thread for every response. -1 when not allowed (TLS).
  // Set before the first exchange.
  int direct_fd_ = -1;
  bool io_writing_ ABSL_GUARDED_BY(mutex_) = false;
  bool direct_writing_ ABSL_GUARDED_BY(mutex_) = false;
  // The I/O thread waits for input and has none buffered, so it will see a
  // finished exchange on the next request without being woken.
  bool read_pending_ ABSL_GUARDED_BY(mutex_) = false;
  // Close came during a direct write: the socket closes once it ended.
  bool close_deferred_ ABSL_GUARDED_BY(mutex_) = false;

  // Keeping a connection on its handler task: when a request came alone
  // (no body, nothing buffered after it) on plain TCP, the I/O thread only
  // watches the socket for the client leaving while the handler runs, and
  // the task, once its answer is out, reads the next request itself and
  // serves it when it is complete and bodiless. Otherwise it gives the
  // connection back (with the bytes it read) and the I/O thread goes on.
  // Saves the hand-off to the I/O thread and back for every request of a
  // busy keep-alive connection.
  bool task_may_read_ ABSL_GUARDED_BY(mutex_) = false;
  // The task waits for or reads from the descriptor: it is not closed under
  // it (as during a direct write), and the exchange is not over.
  bool task_reading_ ABSL_GUARDED_BY(mutex_) = false;
  // Bytes the task read and gave back: they come before the socket's.
  std::string handback_ ABSL_GUARDED_BY(mutex_);
  // The exchange the task took on by itself: the one Close cancels.
  std::shared_ptr<Http1Exchange> task_exchange_ ABSL_GUARDED_BY(mutex_);
  // The client's address, for the requests the task reads. Set before the
  // first exchange.
  std::string remote_text_;
};

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_HTTP1_LINK_H_
