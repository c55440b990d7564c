#include "internal/http/http1_connection.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "boost/asio/buffer.hpp"
#include "boost/asio/write.hpp"
#include "boost/beast/http/error.hpp"
#include "internal/http/http1_exchange.h"
#include "internal/http/http2_connection.h"
#include "internal/http/http_text.h"

namespace vornal::http {
namespace {

constexpr size_t kReadSize = 16 * 1024;
// Bytes of pipelined requests read ahead while a handler runs.
constexpr size_t kPipelineLimit = 64 * 1024;
// How long a closing connection drains the client's input, so that the
// client reads our last answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);

std::string_view Data(const boost::beast::flat_buffer& buffer) {
  auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

}  // namespace

template <class Stream>
Http1Connection<Stream>::Http1Connection(ServerCore& core, boost::asio::io_context& io,
                                         std::unique_ptr<Stream> stream, std::string remote)
    : Http1Link(core, io), stream_(std::move(stream)), remote_(std::move(remote)) {
  if constexpr (!kIsTls<Stream>) direct_fd_ = stream_->native_handle();
  remote_text_ = remote_;
  queued_held_.emplace(budget::HeldBytes::Process(), budget::HeldOwnerOfAddress(remote_));
}

template <class Stream>
Http1Connection<Stream>::~Http1Connection() {
  if (detached_) ::close(direct_fd_);
}

template <class Stream>
std::shared_ptr<Http1Connection<Stream>> Http1Connection<Stream>::Self() {
  return std::static_pointer_cast<Http1Connection>(shared_from_this());
}

template <class Stream>
void Http1Connection<Stream>::Start() {
  queued_held_->SetReclaim([connection = std::weak_ptr<Http1Connection>(Self())]() {
    if (const std::shared_ptr<Http1Connection> live = connection.lock()) {
      live->EndReclaimedAnswer();
    }
  });
  const budget::ServerLimits& limits = core_.limits();
  deadline_ = Clock::now() + absl::ToChronoNanoseconds(limits.head_timeout);
  absl::Duration shortest =
      std::min({limits.head_timeout, limits.idle_timeout, limits.write_timeout});
  if (limits.body_timeout > absl::ZeroDuration())
    shortest = std::min(shortest, limits.body_timeout);
  if (limits.min_body_rate > 0) shortest = std::min(shortest, limits.body_rate_window);
  StartTicks(TickFor(shortest));
  if constexpr (kIsTls<Stream>) {
    stream_->async_handshake(boost::asio::ssl::stream_base::server,
                             [self = Self()](const boost::system::error_code& ec) {
                               if (self->state_ == State::kClosed) return;
                               if (ec) {
                                 LogConnectionProblem("TLS handshake failed", self->remote_,
                                                      ec.message());
                                 self->Close();
                                 return;
                               }
                               const unsigned char* proto = nullptr;
                               unsigned int len = 0;
                               SSL_get0_alpn_selected(self->stream_->native_handle(), &proto, &len);
                               if (len == 2 && memcmp(proto, "h2", 2) == 0) {
                                 self->SwitchToHttp2(std::nullopt);
                                 return;
                               }
                               self->state_ = State::kIdle;
                               self->Process();
                             });
  } else {
    state_ = State::kIdle;
    Process();
  }
}

template <class Stream>
void Http1Connection<Stream>::Process() {
  using boost::beast::http::error;
  while (true) {
    if (state_ == State::kIdle) {
      if (!exchange_ && in_.size() == 0 && shutting_down_) {
        Close();
        return;
      }
      if (in_.size() == 0) {
        StartRead();
        return;
      }
      std::string_view data = Data(in_);
      if constexpr (!kIsTls<Stream>) {
        if (first_bytes_ && core_.cleartext_http2()) {
          size_t n = std::min(data.size(), kHttp2PrefaceSize);
          if (memcmp(data.data(), kHttp2Preface, n) == 0) {
            if (n < kHttp2PrefaceSize) {
              StartRead();
              return;
            }
            SwitchToHttp2(std::nullopt);
            return;
          }
        }
      }
      first_bytes_ = false;
      if (!exchange_) {
        SetIdle(false);
        if (served_)
          deadline_ = Clock::now() + absl::ToChronoNanoseconds(core_.limits().head_timeout);
        exchange_ = std::make_shared<Http1Exchange>(std::static_pointer_cast<Http1Link>(Self()));
        parser_.emplace(exchange_->request(), body_sink_, core_.limits().max_header_bytes,
                        core_.limits().max_header_fields);
      }
      boost::system::error_code ec;
      size_t used = parser_->Put(data, ec);
      in_.consume(used);
      if (ec == error::need_more) {
        StartRead();
        return;
      }
      if (ec == error::header_limit) {
        Reject(431, "431 Request Header Fields Too Large", ec.message());
        return;
      }
      if (ec == error::bad_transfer_encoding && parser_->unsupported_coding()) {
        Reject(501, "501 Not Implemented: unsupported transfer encoding", ec.message());
        return;
      }
      if (ec) {
        Reject(400, "400 Bad Request", ec.message());
        return;
      }
      if (!parser_->is_header_done()) continue;
      OnHead();
      continue;
    }
    if (state_ != State::kActive) return;

    // An answer that ended before its body was read ends the exchange (and,
    // as the rest of the body is still on the wire, the connection).
    if (ResponseComplete()) {
      EndExchange();
      continue;
    }
    if (!parser_->is_done() && !body_failed_) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (body_.size() - body_offset_ >= kBodyWindow) {
          body_paused_ = true;
          return;
        }
        body_paused_ = false;
      }
      if (in_.size() == 0) {
        StartRead();
        return;
      }
      boost::system::error_code ec;
      size_t used = parser_->Put(Data(in_), ec);
      in_.consume(used);
      if (used > 0) {
        body_progress_ = Clock::now();
        body_rate_.Add(used);
        place_.Progress(used);
      }
      if (ec && ec != error::need_more) {
        if (awaiting_body_) {
          awaiting_body_ = false;
          state_ = State::kIdle;
          Reject(400, "400 Bad Request", ec.message());
          return;
        }
        LogConnectionProblem("Bad HTTP/1.1 request body", remote_, ec.message());
        body_failed_ = true;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          body_error_ = absl::InvalidArgumentError("malformed request body");
          keep_alive_ = false;
        }
        changed_.NotifyAll();
        continue;
      }
      size_t buffered;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (parser_->is_done()) body_done_ = true;
        buffered = body_.size() - body_offset_;
      }
      if (parser_->is_done()) changed_.NotifyAll();
      // The handler starts once it has its body, or enough of it to be worth streaming: a
      // body that is slow to come holds no running place meanwhile.
      if (awaiting_body_ && (parser_->is_done() || buffered >= kDispatchBodyBytes)) {
        awaiting_body_ = false;
        DispatchExchange(exchange_, /*here=*/false);
        continue;
      }
      if (ec == error::need_more) {
        StartRead();
        return;
      }
      continue;
    }
    // While the handler runs, a read notices a client that goes away.
    if (task_reads_) {
      StartWatch();
    } else if (in_.size() < kPipelineLimit && !body_failed_) {
      StartRead();
    }
    return;
  }
}

template <class Stream>
void Http1Connection<Stream>::OnHead() {
  Request& request = exchange_->request();
  request.SetTls(kIsTls<Stream>);
  request.SetRemoteAddress(remote_);
  request.SetConnectionID(connection_id_);
  request.SetBodySource(exchange_.get());
  if constexpr (!kIsTls<Stream>) {
    if (parser_->h2c_upgrade() && core_.cleartext_http2() && parser_->is_done()) {
      UpgradeRequest upgrade;
      if (DecodeBase64Url(request.Header("HTTP2-Settings"), upgrade.settings)) {
        upgrade.method = request.Method();
        upgrade.target = request.Target();
        upgrade.host = request.Host();
        upgrade.headers = request.Headers();
        SwitchToHttp2(std::move(upgrade));
        return;
      }
    }
  }
  const bool complete = parser_->is_done();
  // A long-lived stream's fiber must not wait for the connection's next request on its
  // thread: the I/O thread reads that.
  long_lived_ = core_.RouteIsLongLived(request);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    body_done_ = complete;
    keep_alive_ = parser_->keep_alive() && !shutting_down_;
    want_continue_ = parser_->expect_continue() && !body_done_;
    task_reads_ = !kIsTls<Stream> && body_done_ && keep_alive_ && in_.size() == 0 && !reading_ &&
                  !long_lived_;
    task_may_read_ = task_reads_;
  }
  state_ = State::kActive;
  body_timed_ = !complete && core_.BodyIsTimed(request);
  if (body_timed_) {
    place_ = core_.ReservePlace(request);
    if (!place_) {
      body_timed_ = false;
      state_ = State::kIdle;
      Reject(503, "503 Service Unavailable", "handler limit reached");
      return;
    }
    // Dispatched once the body came (see Process); a client that waits for "100 Continue"
    // before sending it gets it now.
    awaiting_body_ = true;
    body_progress_ = Clock::now();
    body_rate_ = core_.BodyRateFrom(body_progress_);
    bool send_continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      send_continue = want_continue_;
      want_continue_ = false;
      if (send_continue) out_.append("HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (send_continue) StartWrite();
    return;
  }
  // A task that reads its connection's requests itself saves the I/O thread's
  // hand-over while few connections are busy; past that, the I/O thread reads
  // them all and does a request's prefetch without waking anybody per request.
  // A request that may be served here needs no task at all.
  const bool could_task_read = task_reads_;
  const bool may_serve_here = complete && core_.has_prefetch() && core_.RouteIsNonBlocking(request);
  if (complete && core_.has_prefetch() &&
      (may_serve_here || !task_reads_ || core_.ManyHttp1TasksRunning())) {
    SetTaskReads(false);
    if (core_.StartPrefetch(request, io_,
                            [self = Self(), exchange = exchange_, may_serve_here](bool settled) {
                              self->DispatchExchange(exchange, may_serve_here && settled);
                            })) {
      return;
    }
    SetTaskReads(could_task_read);
  }
  DispatchExchange(exchange_, /*here=*/false);
}

template <class Stream>
void Http1Connection<Stream>::SetTaskReads(bool task_reads) {
  task_reads_ = task_reads;
  std::lock_guard<std::mutex> lock(mutex_);
  task_may_read_ = task_reads;
}

template <class Stream>
void Http1Connection<Stream>::DispatchExchange(const std::shared_ptr<Http1Exchange>& exchange,
                                               bool here) {
  if (exchange != exchange_ || state_ != State::kActive) return;
  if (here) {
    // The socket's next bytes (or the answer's end) come to Process as usual: the exchange
    // ends there, as one that a task served.
    exchange->RunHere(core_);
    return;
  }
  auto task = [exchange, core = &core_]() { exchange->Run(*core); };
  const bool started =
      long_lived_ ? core_.DispatchLongLived(exchange->request(), std::move(task))
                  : core_.Dispatch(exchange->request(), std::move(task), std::move(place_));
  if (!started) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task_may_read_ = false;
    }
    task_reads_ = false;
    state_ = State::kIdle;
    Reject(503, "503 Service Unavailable", "handler limit reached");
  }
}

template <class Stream>
void Http1Connection<Stream>::OnBodyBytes(std::string_view data) {
  if (data.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    body_.append(data);
  }
  changed_.NotifyAll();
}

template <class Stream>
bool Http1Connection<Stream>::ResponseComplete() {
  if (writing_) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // A task that may read the next request ends the exchange itself (by
  // giving the connection back).
  return response_done_ && out_.empty() && !direct_writing_ && !task_may_read_;
}

template <class Stream>
void Http1Connection<Stream>::EndExchange() {
  bool keep;
  bool aborted;
  std::string handback;
  std::shared_ptr<Http1Exchange> task_exchange;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    keep = keep_alive_;
    aborted = aborted_;
    handback.swap(handback_);
    task_may_read_ = false;
    task_exchange = std::move(task_exchange_);
    body_.clear();
    body_offset_ = 0;
    body_done_ = false;
    body_error_ = absl::OkStatus();
    body_paused_ = false;
    want_continue_ = false;
    response_done_ = false;
    keep_alive_ = true;
  }
  if (!parser_->is_done() || body_failed_) keep = false;
  awaiting_body_ = false;
  body_timed_ = false;
  body_rate_ = {};
  place_ = {};
  parser_.reset();
  exchange_.reset();
  task_exchange.reset();
  task_reads_ = false;
  // What the task read of the next request comes first (the socket was
  // not read meanwhile, so nothing is buffered yet).
  if (!handback.empty()) {
    auto room = in_.prepare(handback.size());
    memcpy(room.data(), handback.data(), handback.size());
    in_.commit(handback.size());
  }
  if (aborted) {
    Close();
    return;
  }
  if (!keep || shutting_down_) {
    Linger();
    return;
  }
  state_ = State::kIdle;
  served_ = true;
  deadline_ = Clock::now() + absl::ToChronoNanoseconds(core_.limits().idle_timeout);
  // Waiting for a next request that may never come: closed first when room is needed.
  if (in_.size() == 0 && !shutting_down_) SetIdle(true);
}

template <class Stream>
void Http1Connection<Stream>::StartRead() {
  if (reading_ || state_ == State::kClosed || !Attach()) return;
  reading_ = true;
  {
    // With pipelined input already buffered, the I/O thread has work even
    // if no byte comes.
    std::lock_guard<std::mutex> lock(mutex_);
    read_pending_ = in_.size() == 0;
  }
  auto room = in_.prepare(kReadSize);
  read_target_ = static_cast<char*>(room.data());
  stream_->async_read_some(room, [self = Self()](const boost::system::error_code& ec, size_t n) {
    self->OnRead(ec, n);
  });
}

template <class Stream>
void Http1Connection<Stream>::StartWatch() {
  if (watching_ || state_ == State::kClosed || !Attach()) return;
  watching_ = true;
  stream_->lowest_layer().async_wait(
      boost::asio::socket_base::wait_read,
      [self = Self()](const boost::system::error_code& ec) { self->OnWatch(ec); });
}

template <class Stream>
void Http1Connection<Stream>::OnWatch(const boost::system::error_code& ec) {
  watching_ = false;
  if (state_ == State::kClosed || ec) return;
  if (state_ != State::kActive || !task_reads_) {
    Process();
    return;
  }
  bool task_reading;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task_reading = task_reading_;
  }
  // The task waits for this very input: no need to look (nor to wake up
  // for each of its requests); the next tick watches again, for the
  // handlers of the requests the task reads.
  if (task_reading) {
    Detach();
    return;
  }
  // The handler runs: readable now means the next request, or the client
  // left (which cancels the request).
  char byte;
  ssize_t n = ::recv(direct_fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    Close();
    return;
  }
  StartWatch();
}

template <class Stream>
void Http1Connection<Stream>::Detach() {
  if constexpr (!kIsTls<Stream>) {
    if (detached_ || reading_ || watching_ || writing_ || state_ == State::kClosed) return;
    boost::system::error_code ec;
    if (!protocol_.has_value()) {
      protocol_ = stream_->local_endpoint(ec).protocol();
      if (ec) {
        protocol_.reset();
        return;
      }
    }
    stream_->release(ec);
    if (ec) return;
    detached_ = true;
  }
}

template <class Stream>
bool Http1Connection<Stream>::Attach() {
  if constexpr (!kIsTls<Stream>) {
    if (!detached_) return true;
    boost::system::error_code ec;
    stream_->assign(*protocol_, direct_fd_, ec);
    if (ec) {
      LogConnectionProblem("HTTP/1.1 connection could not be watched again", remote_, ec.message());
      Close();
      return false;
    }
    detached_ = false;
  }
  return true;
}

template <class Stream>
void Http1Connection<Stream>::OnRead(const boost::system::error_code& ec, size_t n) {
  reading_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    read_pending_ = false;
  }
  if (state_ == State::kClosed) return;
  if (ec) {
    if (state_ != State::kLingering && ec != boost::asio::error::eof &&
        ec != boost::asio::error::operation_aborted) {
      LogConnectionProblem("HTTP/1.1 connection read failed", remote_, ec.message());
    }
    Close();
    return;
  }
  // Pipelined requests parsed while the read was out may have emptied the
  // buffer, which then starts over at its beginning: the bytes move there
  // (committing in place would take stale bytes for the new ones).
  auto room = in_.prepare(n);
  if (room.data() != read_target_) memmove(room.data(), read_target_, n);
  in_.commit(n);
  if (state_ == State::kLingering) {
    in_.consume(in_.size());
    StartRead();
    return;
  }
  Process();
}

template <class Stream>
void Http1Connection<Stream>::StartWrite() {
  if (writing_ || state_ == State::kClosed) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (out_.empty() || direct_writing_) return;
  }
  if (!Attach()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (out_.empty() || direct_writing_) return;
    writing_buf_.swap(out_);
    out_.clear();
    in_flight_ = writing_buf_.size();
    // Still counted as they were in out_; counted once they wait (see OnWritten).
    io_unsent_ = writing_buf_.size();
    io_writing_ = true;
  }
  writing_ = true;
  writing_offset_ = 0;
  WriteSome();
}

template <class Stream>
void Http1Connection<Stream>::WriteSome() {
  // Piece by piece, so that a peer that reads slowly but steadily counts as
  // making progress.
  stream_->async_write_some(
      boost::asio::buffer(writing_buf_.data() + writing_offset_,
                          writing_buf_.size() - writing_offset_),
      [self = Self()](const boost::system::error_code& ec, size_t n) { self->OnWritten(ec, n); });
}

template <class Stream>
void Http1Connection<Stream>::OnWritten(const boost::system::error_code& ec, size_t n) {
  if (!ec && state_ != State::kClosed) {
    writing_offset_ += n;
    written_ += n;
    if (writing_offset_ < writing_buf_.size()) {
      {
        // The socket took part of them: the rest waits for the peer, held for the caller.
        std::lock_guard<std::mutex> lock(mutex_);
        io_unsent_ = writing_buf_.size() - writing_offset_;
        CountQueuedLocked();
      }
      WriteSome();
      return;
    }
  }
  writing_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_ = 0;
    io_unsent_ = 0;
    io_writing_ = false;
    CountQueuedLocked();
  }
  changed_.NotifyAll();
  if (writing_buf_.capacity() > 4 * 1024 * 1024) {
    std::string().swap(writing_buf_);
  } else {
    writing_buf_.clear();
  }
  if (state_ == State::kClosed) return;
  if (ec) {
    if (ec != boost::asio::error::operation_aborted) {
      LogConnectionProblem("HTTP/1.1 connection write failed", remote_, ec.message());
    }
    Close();
    return;
  }
  StartWrite();
  if (writing_) return;
  if (state_ == State::kLingering) {
    FinishLinger();
  } else if (state_ == State::kActive) {
    Process();
  }
}

template <class Stream>
void Http1Connection<Stream>::OnWake() {
  bool close_now;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_posted_ = false;
    close_now = close_deferred_ && !direct_writing_ && !task_reading_;
    if (close_now) close_deferred_ = false;
  }
  if (close_now) CloseSocket();
  if (state_ == State::kClosed) return;
  StartWrite();
  if (state_ == State::kActive) Process();
}

template <class Stream>
void Http1Connection<Stream>::Reject(int status, std::string_view text, std::string_view detail) {
  Reject(status, "text/plain; charset=utf-8", text, detail);
}

template <class Stream>
void Http1Connection<Stream>::Reject(int status, std::string_view content_type,
                                     std::string_view body, std::string_view detail) {
  LogConnectionProblem("Bad HTTP/1.1 request", remote_, detail);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out_.append("HTTP/1.1 ");
    out_.append(std::to_string(status));
    out_.push_back(' ');
    out_.append(ReasonPhrase(status));
    out_.append("\r\nContent-Type: ");
    out_.append(content_type);
    out_.append("\r\nContent-Length: ");
    out_.append(std::to_string(body.size()));
    out_.append("\r\nConnection: close\r\n\r\n");
    out_.append(body);
  }
  place_ = {};
  parser_.reset();
  exchange_.reset();
  StartWrite();
  Linger();
}

template <class Stream>
void Http1Connection<Stream>::EndStalledBody(std::string_view why) {
  body_timed_ = false;
  body_rate_ = {};
  if (awaiting_body_) {
    // Nothing of the request was served: its answer is the server's own.
    awaiting_body_ = false;
    state_ = State::kIdle;
    Reject(408, kStalledBodyContentType, kStalledBodyDocument, why);
    return;
  }
  LogConnectionProblem("HTTP/1.1 request body stopped", remote_, why);
  body_failed_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    body_error_ = absl::DeadlineExceededError(std::string(why));
    keep_alive_ = false;
  }
  changed_.NotifyAll();
}

template <class Stream>
void Http1Connection<Stream>::Linger() {
  state_ = State::kLingering;
  if (!writing_) FinishLinger();
}

template <class Stream>
void Http1Connection<Stream>::FinishLinger() {
  if (linger_timer_ || !Attach()) return;
  boost::system::error_code ignored;
  stream_->lowest_layer().shutdown(boost::asio::socket_base::shutdown_send, ignored);
  linger_timer_ = std::make_unique<boost::asio::steady_timer>(io_, kLingerTime);
  linger_timer_->async_wait([self = Self()](const boost::system::error_code& ec) {
    if (!ec) self->Close();
  });
  in_.consume(in_.size());
  StartRead();
}

template <class Stream>
void Http1Connection<Stream>::BeginShutdown() {
  shutting_down_ = true;
  if (state_ == State::kStarting || (state_ == State::kIdle && !exchange_ && in_.size() == 0)) {
    Close();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    keep_alive_ = false;
  }
  // An answer that is out already ends the connection now.
  if (state_ == State::kActive) Process();
}

template <class Stream>
bool Http1Connection<Stream>::OnTick(Clock::time_point now) {
  if (state_ == State::kClosed) return false;
  if (!writing_) {
    write_progress_ = {};
  } else {
    size_t queued;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queued = out_.size();
    }
    if (write_progress_ == Clock::time_point{} || written_ >= write_drain_mark_) {
      write_progress_ = now;
      write_drain_mark_ = written_ + (writing_buf_.size() - writing_offset_) + queued;
    } else if (now - write_progress_ >= absl::ToChronoNanoseconds(core_.limits().write_timeout)) {
      LogConnectionProblem("HTTP/1.1 answer made no progress", remote_, "write time-out");
      Close();
      return false;
    }
  }
  if (state_ == State::kActive && body_timed_ && parser_ && !parser_->is_done() && !body_failed_) {
    bool handler_behind;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler_behind = body_paused_ || body_offset_ < body_.size();
    }
    // Bytes the handler has not read yet are its own delay, not the client's: the server
    // holds the client back (and, past kBodyWindow, reads nothing more).
    const bool held_back = handler_behind && !awaiting_body_;
    if (held_back) body_progress_ = now;
    const absl::Duration body_timeout = core_.limits().body_timeout;
    std::string_view why;
    if (place_.Reclaimed()) {
      why = kReclaimedBodyReason;
    } else if (body_timeout > absl::ZeroDuration() &&
               now - body_progress_ >= absl::ToChronoNanoseconds(body_timeout)) {
      why = kStalledBodyReason;
    } else if (!body_rate_.Keeps(now, held_back)) {
      why = kSlowBodyReason;
    }
    if (!why.empty()) {
      EndStalledBody(why);
      if (state_ == State::kClosed) return false;
    }
  }
  // A handler that wrote its answer itself leaves the exchange to be ended by the next
  // read; without one, the idle time runs from here.
  if (state_ == State::kActive && ResponseComplete()) Process();
  if (state_ == State::kActive && task_reads_) StartWatch();
  if ((state_ == State::kStarting || state_ == State::kIdle) && now >= deadline_) {
    LogConnectionProblem("HTTP/1.1 connection timed out", remote_,
                         exchange_ || !served_ ? "request head time-out" : "idle time-out");
    Close();
    return false;
  }
  return true;
}

template <class Stream>
void Http1Connection<Stream>::EndReclaimedAnswer() {
  boost::asio::post(io_, [self = Self()]() {
    if (self->state_ == State::kClosed) return;
    LogConnectionProblem("HTTP/1.1 answer made no progress", self->remote_,
                         "taken back for a caller waiting for held bytes");
    self->Close();
  });
}

template <class Stream>
void Http1Connection<Stream>::Close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  SetIdle(false);
  StopTicks();
  bool cancel = false;
  bool defer;
  bool wake_task;
  std::shared_ptr<Http1Exchange> current = exchange_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // Nothing queued leaves any more: the caller holds none of it.
    CountQueuedLocked();
    if (!body_done_ && body_error_.ok()) {
      body_error_ = absl::UnavailableError("client connection closed");
    }
    if (task_exchange_) current = task_exchange_;
    cancel = current != nullptr && !response_done_;
    // A handler task may be writing to or waiting on the descriptor now: it
    // must not be closed (and reused) under it.
    wake_task = task_reading_;
    defer = direct_writing_ || task_reading_;
    close_deferred_ = defer;
  }
  changed_.NotifyAll();
  // Ends the task's wait for the next request at once.
  if (wake_task) ::shutdown(direct_fd_, SHUT_RDWR);
  if (cancel) current->request().cancellation().Cancel();
  place_ = {};
  parser_.reset();
  exchange_.reset();
  if (linger_timer_) linger_timer_->cancel();
  if (!defer) CloseSocket();
}

template <class Stream>
void Http1Connection<Stream>::CloseSocket() {
  if (!stream_) return;
  if (detached_) {
    detached_ = false;
    ::close(direct_fd_);
    return;
  }
  boost::system::error_code ignored;
  stream_->lowest_layer().close(ignored);
}

template <class Stream>
void Http1Connection<Stream>::SwitchToHttp2(std::optional<UpgradeRequest> upgrade) {
  if (!Attach()) return;
  SetIdle(false);
  std::string initial(Data(in_));
  in_.consume(in_.size());
  parser_.reset();
  exchange_.reset();
  state_ = State::kClosed;
  StopTicks();
  auto next = std::make_shared<Http2Connection<Stream>>(core_, io_, std::move(stream_), remote_);
  HandOverSlot(*next);
  next->Register();
  next->Start(std::move(initial), std::move(upgrade));
}

template class Http1Connection<TcpStream>;
template class Http1Connection<TlsStream>;

}  // namespace vornal::http
