#include "internal/http/http2_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "internal/http/http2_session.h"
#include "internal/http/http_text.h"
#include "internal/http/server_core.h"
#include "internal/sched/caller.h"
#include "internal/sched/fiber.h"

namespace vornal::http {
namespace {

// What a handler waits for before it starts while its caller is past its share of held bytes
// (the first bytes of its answer, given back when it ends).
constexpr size_t kGateBytes = 1;

// Handler reads smaller than this are handed back to the flow-control window
// together, unless the buffer ran dry.
constexpr size_t kConsumeBatch = 16 * 1024;

std::string LowerName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return lower;
}

// Field lines as HTTP/2 sends them: lower-case names, no connection-specific
// fields, values that cannot break the framing.
void CopyFields(const HeaderList& from, Http2Stream::Fields& to) {
  to.reserve(to.size() + from.size());
  for (const auto& [name, value] : from) {
    if (!ValidFieldName(name) || IsHopByHopField(name)) continue;
    std::string clean;
    AppendFieldValue(clean, value);
    to.emplace_back(LowerName(name), std::move(clean));
  }
}

}  // namespace

ConnectionHandlerUnit ConnectionHandlerUnit::TryTake(std::shared_ptr<std::atomic<size_t>> running,
                                                     size_t max) {
  if (running->fetch_add(1, std::memory_order_acq_rel) >= max) {
    running->fetch_sub(1, std::memory_order_acq_rel);
    return {};
  }
  return ConnectionHandlerUnit(std::move(running));
}

void ConnectionHandlerUnit::Release() {
  if (running_ != nullptr)
    std::exchange(running_, nullptr)->fetch_sub(1, std::memory_order_acq_rel);
}

Http2Stream::Http2Stream(std::shared_ptr<Http2Session> session, int32_t id)
    : session_(std::move(session)),
      id_(id),
      answer_held_(budget::HeldBytes::Process(), budget::HeldOwnerOfAddress(session_->remote())) {
  answer_held_.SetReclaim(
      [session = std::weak_ptr<Http2Session>(session_), id = id_]() {
        if (const std::shared_ptr<Http2Session> live = session.lock()) {
          live->EndReclaimedAnswer(id);
        }
      },
      kGateBytes);
}

Http2Stream::~Http2Stream() = default;

void Http2Stream::Run(ServerCore& core) {
  {
    // What came before the handler is its own from now on, as what it reads is.
    std::lock_guard<std::mutex> lock(mutex_);
    handler_started_ = true;
    if (received_held_ > 0 && session_->ReleaseReceived(std::exchange(received_held_, 0))) {
      NotifyLocked();
    }
  }
  // Whoever cancels the request (a reset, the connection's end, or the handler's own side
  // when a deadline passes) must wake a handler blocked on the body or on flow control.
  const sched::Cancellation::Id wake = request_.cancellation().Register([this]() {
    answer_held_.WakeWaits();
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.NotifyAll();
  });
  // A caller past its share of held bytes (answers queued for a peer that takes none of them)
  // makes no further answer until its share has room: the handler waits its turn here, before
  // it made anything, for the first bytes of its answer, which it holds while it runs (what it
  // makes before it writes is not counted: the held first bytes are what bound how many
  // handlers of a caller make answers at once). What it then writes is counted as it is written
  // (see SendToPeer), so no handler waits holding an answer it made. A long-lived stream holds
  // nothing once past the gate: it writes nothing for minutes, and a fleet's 20,000 agents'
  // streams holding a block each would hold over a GiB of the budget for nothing.
  const bool long_lived = core.RouteIsLongLived(request_);
  if (!long_lived ||
      !budget::HeldBytes::Process().GrantsAtOnce(budget::HeldBytes::Process().block())) {
    const bool gated =
        answer_held_.GrowWithin(kGateBytes, budget::HeldCharge::Clock::time_point::max(),
                                [this] { return request_.Cancelled(); });
    if (gated && long_lived) answer_held_.Release(kGateBytes);
  }
  core.Serve(request_, *this, [this]() { AbortToPeer(); });
  request_.cancellation().Unregister(wake);
  if (!long_lived) answer_held_.Release(kGateBytes);
  // A cancelled call (its handler ended its own stream, or its deadline passed) whose peer
  // has not taken all of its answer is over: waiting for that peer to read would hold the
  // stream until the write time-out.
  std::lock_guard<std::mutex> lock(mutex_);
  if (request_.Cancelled() && error_.ok() && out_offset_ < out_.size()) {
    aborted_ = true;
    abandoned_ = true;
    NotifyLocked();
  }
}

void Http2Stream::AbortToPeer() {
  std::lock_guard<std::mutex> lock(mutex_);
  aborted_ = true;
  NotifyLocked();
}

void Http2Stream::NotifyLocked() {
  if (queued_) return;
  queued_ = true;
  session_->MarkReady(shared_from_this());
}

absl::StatusOr<size_t> Http2Stream::Read(char* buf, size_t len) {
  // A body that keeps coming never makes the read wait: the slice's budget gives the thread
  // to the pool's other streams now and then.
  sched::Fiber::YieldIfOverBudget();
  std::unique_lock<std::mutex> lock(mutex_);
  const auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return body_offset_ < body_.size() || body_done_ || !error_.ok() || request_.Cancelled();
  };
  if (!ready()) {
    // A connection whose window waits for its caller's bytes to come free learns that a
    // running handler waits behind them (see Http2Session::PayOwed).
    read_waits_ = true;
    if (session_->WindowWaits()) NotifyLocked();
    changed_.Wait(lock, ready);
    read_waits_ = false;
  }
  // A cancelled request reads no further, even while data is buffered: the handler is
  // being told to stop.
  if (error_.ok() && request_.Cancelled()) return absl::CancelledError("request canceled");
  size_t available = body_.size() - body_offset_;
  if (available > 0) {
    size_t n = std::min(len, available);
    memcpy(buf, body_.data() + body_offset_, n);
    body_offset_ += n;
    available -= n;
    if (available == 0) {
      body_.clear();
      body_offset_ = 0;
    }
    unconsumed_ += n;
    // Once the client sent its whole body the stream's window matters no
    // more (the connection's was handed back on arrival).
    if (!body_done_ && (unconsumed_ >= kConsumeBatch || available == 0)) NotifyLocked();
    return n;
  }
  if (!error_.ok()) return error_;
  return 0;
}

absl::Status Http2Stream::SendToPeer(std::string_view body, bool last) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!error_.ok()) return error_;
  if (!head_ready_) {
    head_ready_ = true;
    head_status_ = status();
    CopyFields(header(), head_fields_);
    const bool body_allowed = !(head_status_ < 200 || head_status_ == 204 || head_status_ == 304);
    // A response that is complete at once gets its length, as on HTTP/1.1.
    if (last && trailers().empty() && body_allowed && !header().Has("Content-Length") &&
        request_.Method() != "HEAD") {
      head_fields_.emplace_back("content-length", absl::StrCat(body.size()));
    }
    if (!header().Has("Date")) head_fields_.emplace_back("date", std::string(HttpDate()));
  }
  if (request_.Method() == "HEAD") body = {};
  while (!body.empty()) {
    changed_.Wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
      return !error_.ok() || out_.size() - out_offset_ < kStreamSendLimit || request_.Cancelled();
    });
    if (!error_.ok()) return error_;
    if (out_.size() - out_offset_ >= kStreamSendLimit) {
      return absl::CancelledError("request canceled");
    }
    size_t room = kStreamSendLimit - (out_.size() - out_offset_);
    std::string_view slice = body.substr(0, std::max<size_t>(room, 16 * 1024));
    // Queued bytes are held for the caller until they are framed. They exist already, so they
    // are counted at once, past the caller's share as a debt; a handler that goes on writing
    // while its caller is past its share waits for the debt to be granted before it queues
    // (and makes) more, so that what it made and did not queue is never more than one write.
    lock.unlock();
    // The answer's bytes are its address's (the gate before the handler knows no more), and it
    // is listed as its verified caller's, whose request holds its other bytes.
    if (!wrote_) {
      const std::string_view caller = sched::CurrentCaller();
      if (!caller.empty()) answer_held_.SetReclaimOwner(budget::HeldOwnerOfAccount(caller));
    }
    answer_held_.Add(slice.size());
    const bool held =
        !wrote_ || answer_held_.WaitWithinShares(budget::HeldCharge::Clock::time_point::max(),
                                                 [this] { return request_.Cancelled(); });
    wrote_ = true;
    lock.lock();
    if (!held) {
      answer_held_.Release(slice.size());
      return error_.ok() ? absl::CancelledError("request canceled") : error_;
    }
    if (!error_.ok()) {
      answer_held_.Release(slice.size());
      return error_;
    }
    body.remove_prefix(slice.size());
    if (out_offset_ == out_.size()) {
      out_.clear();
      out_offset_ = 0;
    }
    out_.append(slice);
    out_appended_ += slice.size();
    if (!body.empty()) NotifyLocked();
  }
  if (last) {
    eof_ = true;
    CopyFields(trailers(), trailers_);
  }
  NotifyLocked();
  return absl::OkStatus();
}

}  // namespace vornal::http
