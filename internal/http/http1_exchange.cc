#include "internal/http/http1_exchange.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "boost/asio/post.hpp"
#include "internal/budget/held_bytes.h"
#include "internal/http/http1_link.h"
#include "internal/http/http1_parser.h"
#include "internal/http/http_text.h"
#include "internal/http/server_core.h"
#include "internal/sched/caller.h"
#include "internal/sched/spin_budget.h"

namespace vornal::http {
namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  AppendFieldValue(out, value);
  out.append("\r\n");
}

void AppendChunkHeader(std::string& out, size_t size) {
  char hex[24];
  int n = snprintf(hex, sizeof(hex), "%zx\r\n", size);
  out.append(hex, n);
}

absl::Status Gone() { return absl::UnavailableError("client connection closed"); }

// How long a handler task waits on its connection for the next request
// before it gives the connection back to the I/O thread. A busy client's
// next request comes well within it; the wait sleeps in the kernel, so it
// costs a parked thread, not a processor. Shorter waits (1 ms) missed the
// next request of 64 busy connections on one processor most of the time.
constexpr auto kTaskReadWait = std::chrono::milliseconds(10);
// How long a task polls for the next request first (when the spin budget
// allows): a client that sends its next request as soon as it has the answer
// is back within it, and waking a sleeping thread costs more than that.
constexpr auto kTaskReadSpin = std::chrono::microseconds(100);
// Tasks waiting so at once; past it, connections go back to the I/O thread
// at once, so that many keep-alive clients never park more threads.
constexpr int kMaxTaskReaders = 1024;
std::atomic<int> task_readers{0};

// A head longer than this is left to the I/O thread (and its limits).
constexpr size_t kTaskReadMaxHead = 16 * 1024;

// What a handler waits for before it starts while its caller is past its share of held bytes,
// given back at once: the first bytes of an answer.
constexpr size_t kHttp1GateBytes = 1;

}  // namespace

void Http1Link::CountQueuedLocked() {
  const size_t waiting = closed_ ? 0 : out_.size() + direct_unsent_ + io_unsent_;
  if (waiting == queued_counted_ || !queued_held_.has_value()) return;
  if (waiting > queued_counted_) {
    // They exist already: counted past the caller's share as a debt when it has no room.
    queued_held_->Add(waiting - queued_counted_);
  } else {
    queued_held_->Release(queued_counted_ - waiting);
  }
  queued_counted_ = waiting;
}

void Http1Link::WakeIoLocked() {
  if (wake_posted_) return;
  wake_posted_ = true;
  boost::asio::post(
      io_, [self = shared_from_this()]() { static_cast<Http1Link*>(self.get())->OnWake(); });
}

Http1Exchange::Http1Exchange(std::shared_ptr<Http1Link> link) : link_(std::move(link)) {}

Http1Exchange::~Http1Exchange() = default;

void Http1Exchange::Run(ServerCore& core) {
  if (core.RouteIsLongLived(request_)) {
    // A long-lived stream (a metric stream may stay open for days) mostly waits: it is not
    // one of the short requests at work that keep pollers off the processors and the
    // connection's next request off the task-read path. Its connection never reads on a
    // task (see Http1Connection::OnHead), so nothing follows it here.
    WaitForShare();
    core.Serve(request_, *this, [this]() { Abort(); });
    return;
  }
  core.Http1TaskStarted();
  absl::Cleanup ended = [&core]() { core.Http1TaskEnded(); };
  // A handler that waits for its caller's share is not at work.
  WaitForShare();
  {
    // HTTP/1.1 requests are the short ones (a gRPC stream may be at work for days).
    const sched::ServingScope serving;
    core.Serve(request_, *this, [this]() { Abort(); });
  }
  std::shared_ptr<Http1Link> link = link_;
  while (std::shared_ptr<Http1Exchange> next = TakeNext(link, core)) {
    next->WaitForShare();
    const sched::ServingScope serving;
    core.Serve(next->request_, *next, [exchange = next.get()]() { exchange->Abort(); });
  }
}

void Http1Exchange::WaitForShare() {
  // Nobody waits for bytes and there is room: the gate would let the handler through at once.
  if (!link_->queued_held_.has_value() ||
      budget::HeldBytes::Process().GrantsAtOnce(budget::HeldBytes::Process().block())) {
    return;
  }
  // A caller past its share of held bytes (answers queued for peers that take none of them)
  // makes no further answer until its share has room: the handler waits its turn here, before
  // it made anything, holding nothing, as an HTTP/2 stream's handler does. The connection's
  // closing (which cancels the request) ends the wait.
  budget::HeldCharge& held = *link_->queued_held_;
  const sched::Cancellation::Id wake =
      request_.cancellation().Register([&held]() { held.WakeWaits(); });
  if (held.GrowWithin(kHttp1GateBytes, budget::HeldCharge::Clock::time_point::max(),
                      [this] { return request_.Cancelled(); })) {
    held.Release(kHttp1GateBytes);
  }
  request_.cancellation().Unregister(wake);
}

absl::Status Http1Exchange::WaitToQueue() {
  if (!link_->queued_held_.has_value()) return absl::OkStatus();
  budget::HeldCharge& held = *link_->queued_held_;
  if (held.Fits()) return absl::OkStatus();
  const sched::Cancellation::Id wake =
      request_.cancellation().Register([&held]() { held.WakeWaits(); });
  const bool fits = held.WaitWithinShares(budget::HeldCharge::Clock::time_point::max(),
                                          [this] { return request_.Cancelled(); });
  request_.cancellation().Unregister(wake);
  return fits ? absl::OkStatus() : Gone();
}

void Http1Exchange::RunHere(ServerCore& core) {
  here_ = true;
  const sched::ServingScope serving;
  core.Serve(request_, *this, [this]() { Abort(); });
}

std::shared_ptr<Http1Exchange> Http1Exchange::TakeNext(const std::shared_ptr<Http1Link>& link,
                                                       ServerCore& core) {
  std::shared_ptr<Http1Exchange> done;
  {
    std::lock_guard<std::mutex> lock(link->mutex_);
    if (!link->task_may_read_) return nullptr;
    // Under load the I/O thread reads better: see Http1Connection::OnHead.
    bool go_on = !link->closed_ && !link->aborted_ && link->response_done_ && link->keep_alive_ &&
                 link->body_done_ && link->out_.empty() && !link->io_writing_ &&
                 !link->direct_writing_ && !link->close_deferred_ && !core.shutting_down() &&
                 !(core.has_prefetch() && core.ManyHttp1TasksRunning());
    if (!go_on) {
      link->task_may_read_ = false;
      done = std::move(link->task_exchange_);
      link->WakeIoLocked();
      return nullptr;
    }
    link->task_reading_ = true;
  }
  done.reset();
  // Waiting for a request is not running a handler: the unit goes back to
  // the budget meanwhile (and the next request must find one again).
  core.budget().ReleaseHandler();

  const int fd = link->direct_fd_;
  std::string bytes;
  bool eof = false;
  bool have_head = false;
  char buf[4096];
  const int readers_before = task_readers.fetch_add(1, std::memory_order_relaxed);
  if (readers_before < kMaxTaskReaders) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + kTaskReadWait;
    // With many connections waiting at once, the processors have other requests to serve
    // and a poller would only take one from them.
    bool spinning = readers_before < sched::SpinBudget::Limit() && sched::SpinBudget::TryAcquire();
    const auto spin_until = start + kTaskReadSpin;
    // The next request is seldom there the moment the response left, so the task waits
    // for it before reading (unless it polls): a read first would mostly find nothing,
    // one more system call per request.
    bool may_read = spinning;
    while (true) {
      if (!may_read && spinning) {
        if (std::chrono::steady_clock::now() < spin_until) {
          may_read = true;
          continue;
        }
        sched::SpinBudget::Release();
        spinning = false;
      }
      if (!may_read) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) break;
        // The connection's closing (shutdown of the socket) ends the wait too.
        pollfd pfd{fd, POLLIN, 0};
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        ::ppoll(&pfd, 1, &timeout, nullptr);
        may_read = true;
        continue;
      }
      ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        bytes.append(buf, static_cast<size_t>(n));
        if (bytes.find("\r\n\r\n") != std::string::npos) {
          have_head = true;
          break;
        }
        if (bytes.size() > kTaskReadMaxHead) break;
        continue;
      }
      if (n == 0) {
        eof = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      may_read = false;
    }
    if (spinning) sched::SpinBudget::Release();
  }
  task_readers.fetch_sub(1, std::memory_order_relaxed);

  // Only a whole, bodiless request that is all that was read is served here.
  auto next = std::make_shared<Http1Exchange>(link);
  bool serve = false;
  bool keep_alive = false;
  if (have_head && !eof) {
    auto no_body = [](std::string_view) {};
    Http1RequestParser parser(next->request_, no_body, core.limits().max_header_bytes,
                              core.limits().max_header_fields);
    boost::system::error_code ec;
    size_t used = parser.Put(bytes, ec);
    serve = !ec && parser.is_header_done() && parser.is_done() && used == bytes.size() &&
            !parser.expect_continue() && !parser.h2c_upgrade();
    if (parser.is_header_done()) keep_alive = parser.keep_alive();
  }
  // Without a unit the connection refuses the request as it refuses others.
  if (serve && !core.budget().TryAcquireHandler()) serve = false;
  if (!serve) core.budget().RetakeHandler();

  std::unique_lock<std::mutex> lock(link->mutex_);
  link->task_reading_ = false;
  if (link->close_deferred_ || link->closed_) {
    // Closed meanwhile: what was read no longer matters.
    link->task_may_read_ = false;
    done = std::move(link->task_exchange_);
    link->WakeIoLocked();
    lock.unlock();
    return nullptr;
  }
  if (!serve || !link->keep_alive_ || core.shutting_down()) {
    link->handback_ = std::move(bytes);
    link->task_may_read_ = false;
    done = std::move(link->task_exchange_);
    link->WakeIoLocked();
    lock.unlock();
    return nullptr;
  }
  link->body_.clear();
  link->body_offset_ = 0;
  link->body_done_ = true;
  link->body_error_ = absl::OkStatus();
  link->body_paused_ = false;
  link->want_continue_ = false;
  link->response_done_ = false;
  link->keep_alive_ = keep_alive;
  done = std::exchange(link->task_exchange_, next);
  lock.unlock();
  done.reset();
  next->request_.SetTls(false);
  next->request_.SetRemoteAddress(link->remote_text_);
  next->request_.SetBodySource(next.get());
  return next;
}

void Http1Exchange::Abort() {
  Http1Link& link = *link_;
  std::lock_guard<std::mutex> lock(link.mutex_);
  link.aborted_ = true;
  link.response_done_ = true;
  link.WakeIoLocked();
}

absl::StatusOr<size_t> Http1Exchange::Read(char* buf, size_t len) {
  Http1Link& link = *link_;
  std::unique_lock<std::mutex> lock(link.mutex_);
  if (link.want_continue_) {
    link.want_continue_ = false;
    if (!head_built_ && !link.closed_) {
      link.out_.append(kContinue);
      link.WakeIoLocked();
    }
  }
  link.changed_.Wait(lock, [&link]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(link.mutex_) {
    return link.body_offset_ < link.body_.size() || link.body_done_ || !link.body_error_.ok() ||
           link.closed_;
  });
  size_t available = link.body_.size() - link.body_offset_;
  if (available > 0) {
    size_t n = std::min(len, available);
    memcpy(buf, link.body_.data() + link.body_offset_, n);
    link.body_offset_ += n;
    available -= n;
    if (available == 0) {
      link.body_.clear();
      link.body_offset_ = 0;
    } else if (link.body_offset_ >= 64 * 1024 && link.body_offset_ >= available) {
      link.body_.erase(0, link.body_offset_);
      link.body_offset_ = 0;
    }
    if (link.body_paused_ && available < kBodyWindow / 2) link.WakeIoLocked();
    return n;
  }
  if (!link.body_error_.ok()) return link.body_error_;
  if (link.body_done_) return 0;
  return Gone();
}

void Http1Exchange::BuildHead(size_t body_size, bool last, std::string& out) {
  Http1Link& link = *link_;
  bool keep_alive;
  bool body_done;
  {
    std::lock_guard<std::mutex> lock(link.mutex_);
    keep_alive = link.keep_alive_;
    body_done = link.body_done_;
  }
  // A handler that ended without reading its whole body leaves the rest on
  // the wire: the connection cannot carry another request.
  if (last && !body_done) keep_alive = false;

  const int code = status();
  const bool body_allowed = !(code < 200 || code == 204 || code == 304);
  const bool head_request = request_.Method() == "HEAD";
  const bool http10 = request_.Protocol() == "HTTP/1.0";
  const std::string* declared = header().Find("Content-Length");
  uint64_t declared_length = 0;
  if (declared != nullptr && !absl::SimpleAtoi(*declared, &declared_length)) declared = nullptr;

  std::string length_field;
  if (!body_allowed) {
    framing_ = Framing::kNone;
  } else if (head_request) {
    framing_ = Framing::kNone;
    if (declared == nullptr && last && body_size > 0) length_field = absl::StrCat(body_size);
  } else if (declared != nullptr) {
    framing_ = Framing::kLength;
  } else if (last && trailers().empty()) {
    framing_ = Framing::kLength;
    length_field = absl::StrCat(body_size);
  } else if (!http10) {
    framing_ = Framing::kChunked;
  } else {
    framing_ = Framing::kUntilClose;
    keep_alive = false;
  }
  for (std::string_view value : header().Values("Connection")) {
    if (HeaderHasToken(value, "close")) keep_alive = false;
  }

  out.reserve(256);
  out.append("HTTP/1.1 ");
  absl::StrAppend(&out, code);
  out.push_back(' ');
  out.append(ReasonPhrase(code));
  out.append("\r\n");
  bool has_date = false;
  for (const auto& [name, value] : header()) {
    if (!ValidFieldName(name) || IsHopByHopField(name)) continue;
    if (!body_allowed && HeaderNameEquals(name, "Content-Length") && code != 304) continue;
    if (HeaderNameEquals(name, "Date")) has_date = true;
    AppendField(out, name, value);
  }
  if (!has_date) AppendField(out, "Date", HttpDate());
  if (!length_field.empty()) AppendField(out, "Content-Length", length_field);
  if (framing_ == Framing::kChunked) out.append("Transfer-Encoding: chunked\r\n");
  if (!keep_alive) {
    out.append("Connection: close\r\n");
  } else if (http10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  if (!keep_alive) {
    std::lock_guard<std::mutex> lock(link.mutex_);
    link.keep_alive_ = false;
  }
}

absl::Status Http1Exchange::SendToPeer(std::string_view body, bool last) {
  Http1Link& link = *link_;
  std::string head;
  if (!head_built_) {
    head_built_ = true;
    BuildHead(body.size(), last, head);
    // Listed as its verified caller's answer, as on HTTP/2.
    const std::string_view caller = sched::CurrentCaller();
    if (!caller.empty() && link.queued_held_.has_value()) {
      link.queued_held_->SetReclaimOwner(budget::HeldOwnerOfAccount(caller));
    }
  }
  if (framing_ == Framing::kNone) body = {};
  // While the bytes of this connection's answer that wait for their peer are past the caller's
  // share, the handler makes and queues no more of it (the I/O thread never waits).
  if (!here_) {
    if (absl::Status fits = WaitToQueue(); !fits.ok()) return fits;
  }

  std::unique_lock<std::mutex> lock(link.mutex_);
  if (link.closed_) return Gone();
  link.want_continue_ = false;
  link.out_.append(head);
  // The body goes in slices, each waiting for room in the send buffer (on the I/O thread, in
  // one piece: only that thread would make room).
  while (!body.empty()) {
    const auto has_room = [&link]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(link.mutex_) {
      return link.closed_ || link.out_.size() + link.in_flight_ < kSendLimit;
    };
    if (!here_ && !has_room()) {
      // What waits for the peer meanwhile is held for the caller.
      link.CountQueuedLocked();
      link.changed_.Wait(lock, has_room);
    }
    if (link.closed_) return Gone();
    size_t room = here_ ? body.size() : kSendLimit - (link.out_.size() + link.in_flight_);
    std::string_view slice = body.substr(0, std::max<size_t>(room, 16 * 1024));
    body.remove_prefix(slice.size());
    if (framing_ == Framing::kChunked) {
      AppendChunkHeader(link.out_, slice.size());
      link.out_.append(slice);
      link.out_.append("\r\n");
    } else {
      link.out_.append(slice);
    }
    if (!body.empty()) link.WakeIoLocked();
  }
  if (last) {
    if (framing_ == Framing::kChunked) {
      link.out_.append("0\r\n");
      for (const auto& [name, value] : trailers()) {
        if (ValidFieldName(name)) AppendField(link.out_, name, value);
      }
      link.out_.append("\r\n");
    }
    link.response_done_ = true;
  }
  PushOutput(lock);
  // What the socket did not take at once waits for the peer, held for the caller.
  link.CountQueuedLocked();
  return absl::OkStatus();
}

void Http1Exchange::PushOutput(std::unique_lock<std::mutex>& lock) {
  Http1Link& link = *link_;
  if (link.direct_fd_ < 0 || link.io_writing_ || link.direct_writing_ || link.closed_ ||
      link.out_.empty()) {
    link.WakeIoLocked();
    return;
  }
  std::string pending;
  pending.swap(link.out_);
  link.direct_writing_ = true;
  link.direct_unsent_ = pending.size();
  lock.unlock();
  size_t sent = 0;
  while (sent < pending.size()) {
    ssize_t n = ::send(link.direct_fd_, pending.data() + sent, pending.size() - sent,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A full socket (or an error, which the I/O thread's write reports).
      break;
    }
  }
  lock.lock();
  link.direct_writing_ = false;
  link.direct_unsent_ = 0;
  if (sent < pending.size()) link.out_.insert(0, pending, sent, std::string::npos);
  // A task that may read the next request hands the connection back itself.
  bool wake = !link.out_.empty() || link.close_deferred_ ||
              (link.response_done_ && !link.task_may_read_ &&
               (!link.read_pending_ || !link.keep_alive_ || link.aborted_ || !link.body_done_));
  if (wake) link.WakeIoLocked();
}

}  // namespace vornal::http
