#include "internal/http/http2_session.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "boost/asio/post.hpp"
#include "internal/http/http1_parser.h"
#include "internal/http/http2_stream.h"
#include "internal/http/http_text.h"

namespace vornal::http {
namespace {

// How much of an unread request body may still arrive after the answer before the
// stream is reset.
constexpr size_t kDiscardBeforeReset = 64 * 1024;

// Output queued for the socket before nghttp2 is told to wait.
constexpr size_t kOutLimit = 512 * 1024;
constexpr uint32_t kMaxConcurrentStreams = 250;

// Body bytes after which a stream that waits for its whole request starts
// its handler anyway.
constexpr size_t kEarlyStartBody = kDispatchBodyBytes;

// How long an answered stream may wait for the end of its request body.
constexpr std::chrono::nanoseconds kHalfOpenGrace = std::chrono::seconds(1);

constexpr std::string_view kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";

nghttp2_nv MakeNv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

void AppendNvs(const Http2Stream::Fields& fields, std::vector<nghttp2_nv>& nva) {
  for (const auto& [name, value] : fields) nva.push_back(MakeNv(name, value));
}

struct Callbacks {
  nghttp2_session_callbacks* callbacks = nullptr;
  ~Callbacks() { nghttp2_session_callbacks_del(callbacks); }
};

}  // namespace

Http2Session::Http2Session(ServerCore& core, boost::asio::io_context& io, bool is_tls,
                           std::string remote)
    : ConnectionBase(core, io), remote_(std::move(remote)), is_tls_(is_tls) {}

Http2Session::~Http2Session() = default;

bool Http2Session::InitSession(std::optional<UpgradeRequest> upgrade) {
  Callbacks cb;
  if (nghttp2_session_callbacks_new(&cb.callbacks) != 0) return false;
  nghttp2_session_callbacks_set_send_callback(cb.callbacks, &SendCallback);
  nghttp2_session_callbacks_set_send_data_callback(cb.callbacks, &SendDataCallback);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb.callbacks, &OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb.callbacks, &OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb.callbacks, &OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb.callbacks, &OnDataChunkRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb.callbacks, &OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb.callbacks, &OnFrameSend);

  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) return false;
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session* session = nullptr;
  int rv = nghttp2_session_server_new2(&session, cb.callbacks, this, option);
  nghttp2_option_del(option);
  if (rv != 0) return false;
  session_.reset(session);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(core_.limits().max_header_bytes)},
  };
  if (!upgrade) {
    return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2) == 0;
  }

  out_.append(kSwitching);
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2) != 0) return false;
  const bool head = upgrade->method == "HEAD";
  rv = nghttp2_session_upgrade2(session, reinterpret_cast<const uint8_t*>(upgrade->settings.data()),
                                upgrade->settings.size(), head ? 1 : 0, nullptr);
  if (rv != 0) return false;
  auto stream =
      std::make_shared<Http2Stream>(std::static_pointer_cast<Http2Session>(shared_from_this()), 1);
  Request& request = stream->request();
  request.SetMethod(std::move(upgrade->method));
  stream->io_path_ = std::move(upgrade->target);
  request.SetHost(std::move(upgrade->host));
  for (const auto& [name, value] : upgrade->headers) {
    if (IsHopByHopField(name) || HeaderNameEquals(name, "HTTP2-Settings") ||
        HeaderNameEquals(name, "Host")) {
      continue;
    }
    request.MutableHeaders().Add(name, value);
  }
  nghttp2_session_set_stream_user_data(session, 1, stream.get());
  streams_.emplace(1, stream);
  had_stream_ = true;
  SetIdle(false);
  StartStream(*stream, /*end_stream=*/true);
  return true;
}

bool Http2Session::Receive(const char* data, size_t n) {
  if (!session_) return false;
  in_nghttp2_ = true;
  ssize_t rv = nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const uint8_t*>(data), n);
  in_nghttp2_ = false;
  for (auto& stream : to_dispatch_) Dispatch(std::move(stream));
  to_dispatch_.clear();
  PayOwed();
  if (rv < 0) {
    LogConnectionProblem("Bad HTTP/2 input", remote_, nghttp2_strerror(static_cast<int>(rv)));
    // Let a GOAWAY that nghttp2 queued leave first.
    Flush();
    return false;
  }
  Flush();
  return true;
}

void Http2Session::Flush() {
  if (!session_ || in_nghttp2_) return;
  in_nghttp2_ = true;
  int rv = nghttp2_session_send(session_.get());
  in_nghttp2_ = false;
  if (rv != 0) {
    LogConnectionProblem("HTTP/2 send failed", remote_, nghttp2_strerror(rv));
    closed_ = true;
  }
  if (!out_.empty()) StartWrite();
}

bool Http2Session::WantsRead() const {
  return session_ && !closed_ && nghttp2_session_want_read(session_.get());
}

bool Http2Session::Finished() const {
  if (closed_ || !session_) return !writing_ && out_.empty();
  return !writing_ && out_.empty() && !nghttp2_session_want_read(session_.get()) &&
         !nghttp2_session_want_write(session_.get());
}

void Http2Session::TearDown(const absl::Status& why) {
  closed_ = true;
  SetIdle(false);
  auto streams = std::move(streams_);
  streams_.clear();
  // nghttp2 calls back no more once the session is gone.
  session_.reset();
  for (auto& [id, stream] : streams) {
    bool cancel;
    {
      std::lock_guard<std::mutex> lock(stream->mutex_);
      cancel = !stream->eof_;
      if (stream->error_.ok()) stream->error_ = why;
    }
    DropUnread(*stream);
    stream->changed_.NotifyAll();
    if (cancel) stream->request().cancellation().Cancel();
  }
}

void Http2Session::BeginShutdown() {
  if (!session_ || closed_) return;
  // Requests still waiting for their bodies are served like every other
  // accepted stream before the connection ends.
  std::vector<std::shared_ptr<Http2Stream>> waiting;
  for (auto& [id, stream] : streams_) {
    if (stream->io_waits_for_body_) waiting.push_back(stream);
  }
  for (const auto& stream : waiting) Launch(*stream);
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  Flush();
}

void Http2Session::MarkReady(std::shared_ptr<Http2Stream> stream) {
  std::lock_guard<std::mutex> lock(ready_mutex_);
  ready_.push_back(std::move(stream));
  if (ready_posted_) return;
  ready_posted_ = true;
  boost::asio::post(
      io_, [self = shared_from_this()]() { static_cast<Http2Session*>(self.get())->OnReady(); });
}

void Http2Session::OnReady() {
  std::vector<std::shared_ptr<Http2Stream>> ready;
  {
    std::lock_guard<std::mutex> lock(ready_mutex_);
    ready.swap(ready_);
    ready_posted_ = false;
  }
  for (const auto& stream : ready) Update(*stream);
  PayOwed();
  Flush();
}

void Http2Session::EndReclaimedAnswer(int32_t id) {
  boost::asio::post(io_, [self = shared_from_this(), id]() {
    auto* session = static_cast<Http2Session*>(self.get());
    if (session->closed_ || session->session_ == nullptr ||
        nghttp2_session_find_stream(session->session_.get(), id) == nullptr) {
      return;
    }
    LogConnectionProblem("HTTP/2 answer made no progress", session->remote_,
                         "taken back for a caller waiting for held bytes");
    nghttp2_submit_rst_stream(session->session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    session->PayOwed();
    session->Flush();
  });
}

bool Http2Session::ReleaseReceived(size_t n) {
  received_held_.Release(n);
  return owes_window_.load(std::memory_order_acquire);
}

void Http2Session::PayOwed() {
  if (window_owed_ == 0 || !session_ || closed_) return;
  // Owed bytes whose streams started (or ended) since go back in any case; the rest once the
  // caller's bytes fit its shares again.
  const size_t held = received_held_.bytes();
  const size_t pay =
      received_held_.Fits() ? window_owed_ : window_owed_ - std::min(window_owed_, held);
  if (pay > 0) {
    window_owed_ -= pay;
    owes_window_.store(window_owed_ != 0, std::memory_order_release);
    nghttp2_session_consume_connection(session_.get(), pay);
  }
  if (window_owed_ == 0) return;
  // Streams waiting for a handler would wait for ever behind handlers that wait for bytes
  // the closed window holds back: those streams go (the client may send them again).
  std::vector<std::pair<int32_t, size_t>> waiting;
  bool starved = false;
  for (auto& [id, stream] : streams_) {
    std::lock_guard<std::mutex> lock(stream->mutex_);
    if (stream->handler_started_) {
      starved = starved || stream->read_waits_;
    } else if (stream->received_held_ > 0 && !stream->io_refused_) {
      waiting.emplace_back(id, stream->received_held_);
    }
  }
  if (!starved) return;
  std::sort(waiting.begin(), waiting.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  size_t freed = 0;
  for (const auto& [id, bytes] : waiting) {
    if (freed >= window_owed_) break;
    freed += bytes;
    streams_[id]->io_refused_ = true;
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
  }
}

void Http2Session::DropUnread(Http2Stream& stream) {
  size_t held;
  {
    std::lock_guard<std::mutex> lock(stream.mutex_);
    stream.body_.clear();
    stream.body_offset_ = 0;
    held = std::exchange(stream.received_held_, 0);
  }
  received_held_.Release(held);
  // The answer bytes it queued leave no more: its handler's writes fail from now on.
  stream.answer_held_.Release(std::numeric_limits<size_t>::max());
}

void Http2Session::Update(Http2Stream& stream) {
  size_t unconsumed;
  bool head_ready;
  bool eof;
  bool has_data;
  bool has_trailers;
  bool aborted;
  bool abandoned;
  int status;
  std::vector<nghttp2_nv> nva;
  std::string status_text;
  {
    std::lock_guard<std::mutex> lock(stream.mutex_);
    stream.queued_ = false;
    unconsumed = stream.unconsumed_;
    stream.unconsumed_ = 0;
    head_ready = stream.head_ready_;
    eof = stream.eof_;
    has_data = stream.out_offset_ < stream.out_.size();
    has_trailers = !stream.trailers_.empty();
    aborted = stream.aborted_;
    abandoned = stream.abandoned_;
    status = stream.head_status_;
    if (head_ready && !stream.io_submitted_ && !aborted) {
      // nghttp2 copies the fields, so they are borrowed only for the call.
      status_text = absl::StrCat(status);
      nva.reserve(1 + stream.head_fields_.size() + stream.trailers_.size());
      nva.push_back(MakeNv(":status", status_text));
      AppendNvs(stream.head_fields_, nva);
      // Trailers-only: nothing but the head and the trailers, in one frame.
      if (eof && !has_data && has_trailers) AppendNvs(stream.trailers_, nva);
    }
  }
  if (!session_ || closed_ || FindStream(stream.id()) != &stream) return;
  nghttp2_session* session = session_.get();
  if (unconsumed > 0) nghttp2_session_consume_stream(session, stream.id(), unconsumed);
  if (aborted) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream.id(),
                              abandoned ? NGHTTP2_CANCEL : NGHTTP2_INTERNAL_ERROR);
    return;
  }
  if (!head_ready) return;
  if (!stream.io_submitted_) {
    stream.io_submitted_ = true;
    nghttp2_data_provider provider;
    provider.source.ptr = &stream;
    provider.read_callback = &ReadDataCallback;
    bool without_body = eof && !has_data;
    int rv = nghttp2_submit_response(session, stream.id(), nva.data(), nva.size(),
                                     without_body ? nullptr : &provider);
    if (rv != 0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream.id(), NGHTTP2_INTERNAL_ERROR);
    }
    return;
  }
  if (stream.io_deferred_) {
    stream.io_deferred_ = false;
    nghttp2_session_resume_data(session, stream.id());
  }
}

Http2Stream* Http2Session::FindStream(int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Session::StartStream(Http2Stream& stream, bool end_stream) {
  Request& request = stream.request();
  if (stream.io_headers_too_large_) {
    Answer(stream, 431);
    return;
  }
  if (!request.SetTarget(std::move(stream.io_path_)).ok()) {
    Answer(stream, 400);
    return;
  }
  request.SetProtocol("HTTP/2.0");
  request.SetTls(is_tls_);
  request.SetRemoteAddress(remote_);
  request.SetConnectionID(connection_id_);
  request.SetBodySource(&stream);
  if (request.Host().empty()) request.SetHost(std::string(request.Header("host")));
  request.SetReceivedAt(Clock::now());
  if (end_stream) {
    request.SetContentLength(0);
    BodyDone(stream);
  }
  stream.io_dispatched_ = true;
  if (!end_stream && !closed_) {
    const absl::Duration wait = core_.DispatchWaitFor(request);
    if (wait > absl::ZeroDuration()) {
      stream.io_waits_for_body_ = true;
      stream.io_start_by_ = request.ReceivedAt() + absl::ToChronoNanoseconds(wait);
      return;
    }
    if (core_.BodyIsTimed(request)) {
      // Its handler starts once the body came (see OnDataChunkRecv and BodyDone): a body
      // that is slow to come holds no running place meanwhile, only a handler place.
      // It counts as a handler of the connection from now on, as of the process: a
      // connection's waiting bodies are bounded as its running handlers are.
      stream.io_place_ = core_.ReservePlace(request);
      if (stream.io_place_) {
        stream.io_unit_ =
            ConnectionHandlerUnit::TryTake(running_, core_.limits().max_connection_handlers);
        if (!stream.io_unit_) stream.io_place_ = {};
      }
      if (!stream.io_place_) {
        stream.io_dispatched_ = false;
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id(),
                                  NGHTTP2_REFUSED_STREAM);
        return;
      }
      stream.io_body_timed_ = true;
      stream.io_body_progress_ = request.ReceivedAt();
      stream.io_body_rate_ = core_.BodyRateFrom(request.ReceivedAt());
      stream.io_waits_for_body_ = true;
      stream.io_start_by_ = Clock::time_point::max();
      return;
    }
  }
  Launch(stream);
}

void Http2Session::Launch(Http2Stream& stream) {
  stream.io_waits_for_body_ = false;
  if (in_nghttp2_) {
    // The rest of this read (usually the body of a small request) is taken
    // in first, so that the handler does not start by waiting for it.
    to_dispatch_.push_back(stream.shared_from_this());
    return;
  }
  Dispatch(stream.shared_from_this());
}

void Http2Session::Dispatch(std::shared_ptr<Http2Stream> stream) {
  const int32_t id = stream->id();
  bool started = false;
  ConnectionHandlerUnit unit = std::move(stream->io_unit_);
  if (!unit)
    unit = ConnectionHandlerUnit::TryTake(running_, core_.limits().max_connection_handlers);
  if (unit) {
    auto task = [stream, core = &core_, unit = std::move(unit)]() mutable {
      stream->Run(*core);
      unit = {};
    };
    started =
        core_.RouteIsLongLived(stream->request())
            ? core_.DispatchLongLived(stream->request(), std::move(task))
            : core_.Dispatch(stream->request(), std::move(task), std::move(stream->io_place_));
  }
  if (started) return;
  stream->io_place_ = {};
  // The client may retry a refused stream, on this connection or another.
  stream->io_dispatched_ = false;
  if (session_ && !closed_) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
  }
}

void Http2Session::CheckTimeouts(Clock::time_point now) {
  if (!session_ || closed_) return;
  if (window_owed_ != 0) {
    // Bytes that came free elsewhere (the caller's other connections, other callers) let
    // the window open again.
    const size_t owed = window_owed_;
    PayOwed();
    if (window_owed_ != owed) Flush();
  }
  const budget::ServerLimits& limits = core_.limits();
  if (streams_.empty()) {
    const absl::Duration limit = had_stream_ ? limits.http2_idle_timeout : limits.head_timeout;
    if (!idle_goaway_sent_ && now - idle_since_ >= absl::ToChronoNanoseconds(limit)) {
      idle_goaway_sent_ = true;
      LogConnectionProblem("HTTP/2 connection idle", remote_, "idle time-out");
      BeginShutdown();
    }
    return;
  }
  const auto write_timeout = absl::ToChronoNanoseconds(limits.write_timeout);
  // An answered stream whose peer never ends its request would stay half-open (holding a
  // stream slot and keeping the connection from idling out); after a grace, so as not to
  // race a body still in flight, it is reset with NO_ERROR, as gRPC servers do.
  const auto half_open_grace = std::min<std::chrono::nanoseconds>(kHalfOpenGrace, write_timeout);
  std::vector<int32_t> stalled;
  std::vector<int32_t> half_open;
  std::vector<std::shared_ptr<Http2Stream>> late;
  std::vector<std::pair<std::shared_ptr<Http2Stream>, std::string_view>> stopped;
  std::vector<std::shared_ptr<Http2Stream>> window_bound;
  const auto body_timeout = absl::ToChronoNanoseconds(limits.body_timeout);
  // The server keeps the connection's window closed (for its caller's held bytes), which holds
  // back every body of the connection: the peer has less left of it than a small request's
  // body. Bytes merely owed hold nobody back while the peer may still send (and a client that
  // sends a byte now and then to keep some owed buys no time with it).
  const bool window_held =
      window_owed_ != 0 &&
      nghttp2_session_get_local_window_size(session_.get()) < static_cast<int32_t>(kEarlyStartBody);
  for (auto& [id, stream] : streams_) {
    if (stream->io_body_timed_ && !stream->io_ended_) {
      bool handler_behind;
      {
        std::lock_guard<std::mutex> lock(stream->mutex_);
        // Bytes its handler has not read yet are the handler's own delay, not the client's:
        // the stream's window stays closed for them.
        handler_behind = !stream->io_waits_for_body_ && stream->body_offset_ < stream->body_.size();
        if (stream->body_done_ || stream->eof_) stream->io_body_timed_ = false;
      }
      const bool held_back = handler_behind || window_held;
      if (held_back) stream->io_body_progress_ = now;
      if (stream->io_body_timed_) {
        if (stream->io_place_.Reclaimed()) {
          stopped.emplace_back(stream, kReclaimedBodyReason);
          continue;
        }
        if (limits.body_timeout > absl::ZeroDuration() &&
            now - stream->io_body_progress_ >= body_timeout) {
          stopped.emplace_back(stream, kStalledBodyReason);
          continue;
        }
        if (!stream->io_body_rate_.Keeps(now, held_back)) {
          stopped.emplace_back(stream, kSlowBodyReason);
          continue;
        }
        // A request the closed window keeps from the rest of its body starts its handler
        // with what came, as one that brought kDispatchBodyBytes does: its bytes are then the
        // handler's own, which reopens the window, instead of waiting on it for ever.
        if (window_held && stream->io_waits_for_body_) {
          window_bound.push_back(stream);
          continue;
        }
      }
    }
    if (stream->io_waits_for_body_) {
      if (now >= stream->io_start_by_) late.push_back(stream);
      continue;
    }
    if (stream->io_ended_) {
      if (now - stream->io_ended_at_ >= half_open_grace) half_open.push_back(id);
      continue;
    }
    bool waiting;
    uint64_t appended;
    uint64_t framed;
    {
      std::lock_guard<std::mutex> lock(stream->mutex_);
      waiting = stream->out_offset_ < stream->out_.size();
      appended = stream->out_appended_;
      framed = appended - (stream->out_.size() - stream->out_offset_);
    }
    // Progress is the departure of every byte that was queued when the wait began, so an
    // answer that does not leave within the time-out is reset however its peer drips its
    // window open, while a long answer that keeps flowing never is.
    if (!waiting) {
      stream->io_blocked_since_ = {};
    } else if (stream->io_blocked_since_ == Clock::time_point{} ||
               framed >= stream->io_drain_mark_) {
      stream->io_blocked_since_ = now;
      stream->io_drain_mark_ = appended;
    } else if (now - stream->io_blocked_since_ >= write_timeout) {
      stalled.push_back(id);
    }
  }
  for (int32_t id : stalled) {
    LogConnectionProblem("HTTP/2 answer made no progress", remote_, "write time-out");
    // The reset cancels the request, which wakes its handler.
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  for (int32_t id : half_open) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
  }
  for (const auto& stream : late) {
    if (!AnswerExpiredWait(*stream)) Launch(*stream);
  }
  for (const auto& [stream, why] : stopped) EndStalledBody(*stream, why);
  for (const auto& stream : window_bound) Launch(*stream);
  if (!stalled.empty() || !half_open.empty() || !late.empty() || !stopped.empty() ||
      !window_bound.empty()) {
    PayOwed();
    Flush();
  }
}

ConnectionBase::Clock::duration Http2Session::TickInterval() const {
  const budget::ServerLimits& limits = core_.limits();
  absl::Duration shortest =
      std::min({limits.head_timeout, limits.http2_idle_timeout, limits.write_timeout});
  if (limits.body_timeout > absl::ZeroDuration())
    shortest = std::min(shortest, limits.body_timeout);
  if (limits.min_body_rate > 0) shortest = std::min(shortest, limits.body_rate_window);
  return TickFor(shortest);
}

void Http2Session::Answer(Http2Stream& stream, int status) {
  std::string status_text = absl::StrCat(status);
  nghttp2_nv nva[] = {MakeNv(":status", status_text)};
  stream.io_submitted_ = true;
  {
    std::lock_guard<std::mutex> lock(stream.mutex_);
    stream.eof_ = true;
  }
  nghttp2_submit_response(session_.get(), stream.id(), nva, 1, nullptr);
}

bool Http2Session::AnswerExpiredWait(Http2Stream& stream) {
  std::vector<std::pair<std::string, std::string>> fields;
  {
    std::lock_guard<std::mutex> lock(stream.mutex_);
    fields = core_.ExpiredWaitAnswerFor(stream.request(),
                                        std::string_view(stream.body_).substr(stream.body_offset_));
    if (fields.empty()) return false;
    stream.eof_ = true;
  }
  stream.io_waits_for_body_ = false;
  stream.io_submitted_ = true;
  LogConnectionProblem("HTTP/2 request did not come in time", remote_, stream.request().Path());
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) nva.push_back(MakeNv(name, value));
  if (nghttp2_submit_response(session_.get(), stream.id(), nva.data(), nva.size(), nullptr) != 0) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id(),
                              NGHTTP2_INTERNAL_ERROR);
  }
  return true;
}

void Http2Session::EndStalledBody(Http2Stream& stream, std::string_view why) {
  stream.io_body_timed_ = false;
  stream.io_place_ = {};
  const bool waited = stream.io_waits_for_body_;
  stream.io_waits_for_body_ = false;
  // A handler that never started gives its unit back now; a running one when it ends.
  stream.io_unit_ = {};
  LogConnectionProblem("HTTP/2 request body stopped", remote_, why);
  bool answer;
  {
    std::lock_guard<std::mutex> lock(stream.mutex_);
    // A handler that has not sent its head yet finds its reads and writes failing; the
    // answer is the server's own, as for a handler that never started.
    answer = !stream.head_ready_ && !stream.io_submitted_;
    if (stream.error_.ok()) stream.error_ = absl::DeadlineExceededError(std::string(why));
    if (answer) {
      stream.head_ready_ = true;
      stream.head_status_ = 408;
      stream.head_fields_ = {{"content-type", std::string(kStalledBodyContentType)},
                             {"content-length", absl::StrCat(kStalledBodyDocument.size())}};
      stream.out_.assign(kStalledBodyDocument);
      stream.out_offset_ = 0;
      stream.out_appended_ += kStalledBodyDocument.size();
      stream.eof_ = true;
    }
  }
  stream.changed_.NotifyAll();
  if (!waited) stream.request().cancellation().Cancel();
  if (answer) {
    Update(stream);
  } else if (session_ && !closed_) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id(), NGHTTP2_CANCEL);
  }
}

void Http2Session::BodyDone(Http2Stream& stream) {
  {
    std::lock_guard<std::mutex> lock(stream.mutex_);
    stream.body_done_ = true;
  }
  stream.changed_.NotifyAll();
  if (stream.io_waits_for_body_) Launch(stream);
}

ssize_t Http2Session::SendCallback(nghttp2_session*, const uint8_t* data, size_t length, int,
                                   void* user_data) {
  auto* self = static_cast<Http2Session*>(user_data);
  if (self->out_.size() >= kOutLimit) return NGHTTP2_ERR_WOULDBLOCK;
  self->out_.append(reinterpret_cast<const char*>(data), length);
  return static_cast<ssize_t>(length);
}

int Http2Session::SendDataCallback(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd,
                                   size_t length, nghttp2_data_source* source, void* user_data) {
  auto* self = static_cast<Http2Session*>(user_data);
  if (self->out_.size() >= kOutLimit) return NGHTTP2_ERR_WOULDBLOCK;
  auto* stream = static_cast<Http2Stream*>(source->ptr);
  self->out_.append(reinterpret_cast<const char*>(framehd), 9);
  size_t padlen = frame->data.padlen;
  if (padlen > 0) self->out_.push_back(static_cast<char>(padlen - 1));
  {
    std::lock_guard<std::mutex> lock(stream->mutex_);
    self->out_.append(stream->out_, stream->out_offset_, length);
    stream->out_offset_ += length;
    if (stream->out_offset_ == stream->out_.size()) {
      stream->out_.clear();
      stream->out_offset_ = 0;
    }
  }
  if (padlen > 1) self->out_.append(padlen - 1, '\0');
  stream->answer_held_.Release(length);
  stream->changed_.NotifyAll();
  return 0;
}

ssize_t Http2Session::ReadDataCallback(nghttp2_session* session, int32_t stream_id, uint8_t*,
                                       size_t length, uint32_t* data_flags,
                                       nghttp2_data_source* source, void*) {
  auto* stream = static_cast<Http2Stream*>(source->ptr);
  std::lock_guard<std::mutex> lock(stream->mutex_);
  size_t available = stream->out_.size() - stream->out_offset_;
  if (available == 0 && !stream->eof_) {
    stream->io_deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(length, available);
  *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (stream->eof_ && n == available) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!stream->trailers_.empty()) {
      *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      std::vector<nghttp2_nv> nva;
      AppendNvs(stream->trailers_, nva);
      if (nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size()) != 0) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
    }
  }
  return static_cast<ssize_t>(n);
}

int Http2Session::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame,
                                 void* user_data) {
  auto* self = static_cast<Http2Session*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  int32_t id = frame->hd.stream_id;
  auto stream = std::make_shared<Http2Stream>(
      std::static_pointer_cast<Http2Session>(self->shared_from_this()), id);
  nghttp2_session_set_stream_user_data(session, id, stream.get());
  self->streams_[id] = std::move(stream);
  self->had_stream_ = true;
  self->SetIdle(false);
  return 0;
}

int Http2Session::OnHeader(nghttp2_session* session, const nghttp2_frame* frame,
                           const uint8_t* name, size_t namelen, const uint8_t* value,
                           size_t valuelen, uint8_t, void* user_data) {
  auto* self = static_cast<Http2Session*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;  // Request trailers are not passed on.
  }
  auto* stream =
      static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (stream == nullptr || stream->io_headers_too_large_) return 0;
  // Sizes as HPACK counts them; an indexed field costs the peer one byte but
  // us its whole length, so the decoded size is what is bounded.
  const budget::ServerLimits& limits = self->core_.limits();
  const size_t size = namelen + valuelen + 32;
  stream->io_header_bytes_ += size;
  const size_t charge = 2 * size;
  if (stream->io_header_bytes_ > limits.max_header_bytes ||
      ++stream->io_header_fields_ > limits.max_header_fields ||
      self->header_bytes_ + charge > limits.max_connection_header_bytes) {
    stream->io_headers_too_large_ = true;
    // What was kept goes now; the stream is answered without a handler.
    self->header_bytes_ -= stream->io_header_charge_;
    stream->io_header_charge_ = 0;
    stream->request().MutableHeaders() = HeaderList();
    return 0;
  }
  self->header_bytes_ += charge;
  stream->io_header_charge_ += charge;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  Request& request = stream->request();
  if (!n.empty() && n.front() == ':') {
    if (n == ":method") {
      request.SetMethod(std::string(v));
    } else if (n == ":path") {
      stream->io_path_.assign(v);
    } else if (n == ":authority") {
      request.SetHost(std::string(v));
    }
    return 0;
  }
  if (n == "content-length") {
    int64_t length;
    if (absl::SimpleAtoi(absl::string_view(v.data(), v.size()), &length))
      request.SetContentLength(length);
  }
  request.MutableHeaders().Add(std::string(n), std::string(v));
  return 0;
}

int Http2Session::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame,
                              void* user_data) {
  auto* self = static_cast<Http2Session*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto* stream =
      static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (stream == nullptr) return 0;
  bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    self->StartStream(*stream, end_stream);
    return 0;
  }
  if (end_stream) self->BodyDone(*stream);
  return 0;
}

int Http2Session::OnDataChunkRecv(nghttp2_session* session, uint8_t, int32_t stream_id,
                                  const uint8_t* data, size_t len, void* user_data) {
  auto* self = static_cast<Http2Session*>(user_data);
  auto* stream =
      static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
  bool keep = false;
  bool start = false;
  bool held = false;
  if (stream != nullptr && stream->io_dispatched_) {
    std::lock_guard<std::mutex> lock(stream->mutex_);
    // Once the response ended nobody reads the body any more.
    if (!stream->eof_) {
      stream->body_.append(reinterpret_cast<const char*>(data), len);
      keep = true;
      held = !stream->handler_started_;
      if (held) stream->received_held_ += len;
      // A body this large is on its way for real; the handler reads the rest
      // as it comes (the stream's window would not let it all in anyway).
      start = stream->io_waits_for_body_ &&
              stream->body_.size() - stream->body_offset_ >= kEarlyStartBody;
    }
  }
  if (stream != nullptr && stream->io_body_timed_) {
    stream->io_body_progress_ = Clock::now();
    stream->io_body_rate_.Add(len);
    stream->io_place_.Progress(len);
  }
  if (start) self->Launch(*stream);
  if (!keep) {
    nghttp2_session_consume_connection(session, len);
    nghttp2_session_consume_stream(session, stream_id, len);
    // A client still sending a body nobody reads is asked to stop, once it sent more than
    // a small request's worth after the answer: resetting at once would race small bodies
    // already in flight, and some clients (curl) drop an answer followed by a reset.
    if (stream != nullptr && stream->io_ended_) {
      stream->io_discarded_after_end_ += len;
      if (stream->io_discarded_after_end_ > kDiscardBeforeReset) {
        stream->io_discarded_after_end_ = 0;
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
      }
    }
    return 0;
  }
  if (!held) {
    // A running handler's bytes are its own (one stream window at most).
    nghttp2_session_consume_connection(session, len);
  } else {
    // Bytes ahead of the handler are held for the caller until it starts. Past its shares
    // the connection's window does not get them back: the peer can send one window more at
    // most, and its streams wait until the caller's bytes fit again. A caller within its
    // shares (one holding little, whatever the others hold) is never made to wait.
    self->received_held_.Add(len);
    self->window_owed_ += len;
    self->owes_window_.store(true, std::memory_order_release);
    self->PayOwed();
  }
  stream->changed_.NotifyAll();
  return 0;
}

int Http2Session::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                                void* user_data) {
  auto* self = static_cast<Http2Session*>(user_data);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<Http2Stream> stream = std::move(it->second);
  self->streams_.erase(it);
  self->header_bytes_ -= stream->io_header_charge_;
  stream->io_header_charge_ = 0;
  if (self->streams_.empty()) {
    self->idle_since_ = Clock::now();
    // Without a stream, the connection is closed first when room is needed.
    if (!self->closed_) self->SetIdle(true);
  }
  bool cancel;
  {
    std::lock_guard<std::mutex> lock(stream->mutex_);
    cancel = !stream->eof_ || error_code != NGHTTP2_NO_ERROR;
    if (cancel && stream->error_.ok()) {
      stream->error_ =
          absl::CancelledError(absl::StrCat("stream reset: ", nghttp2_http2_strerror(error_code)));
    }
    if (!stream->body_done_ && stream->error_.ok()) {
      stream->error_ = absl::CancelledError("stream closed");
    }
  }
  // Nobody reads what the stream brought any more, nor sends what it queued.
  self->DropUnread(*stream);
  self->PayOwed();
  stream->changed_.NotifyAll();
  if (cancel) stream->request().cancellation().Cancel();
  return 0;
}

int Http2Session::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame,
                              void* user_data) {
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  auto* stream =
      static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (stream == nullptr) return 0;
  // The client may still be sending; what comes from now on is discarded (see
  // OnDataChunkRecv) and a long remainder ends with a reset. The window held by body
  // bytes nobody will read goes back, so that the remainder can flow.
  stream->io_ended_ = true;
  stream->io_ended_at_ = Clock::now();
  size_t unread = 0;
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(stream->mutex_);
    if (!stream->body_done_) {
      unread = stream->body_.size() - stream->body_offset_ + stream->unconsumed_;
      stream->body_.clear();
      stream->body_offset_ = 0;
      stream->unconsumed_ = 0;
      dropped = std::exchange(stream->received_held_, 0);
    }
  }
  if (unread > 0) nghttp2_session_consume_stream(session, frame->hd.stream_id, unread);
  if (dropped > 0) {
    auto* self = static_cast<Http2Session*>(user_data);
    self->received_held_.Release(dropped);
    self->PayOwed();
  }
  return 0;
}

}  // namespace vornal::http
