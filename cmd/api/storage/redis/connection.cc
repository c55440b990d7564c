#include "cmd/api/storage/redis/connection.h"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "absl/strings/str_cat.h"
#include "internal/sched/spin_budget.h"
#include "pkg/transport/socket_wait.h"
#include "pkg/util/status_macros.h"

namespace vornal::redis {
namespace {

// How long a caller watches the socket for a reply before it sleeps in poll(). A reply from a
// nearby server usually comes within this, and a thread that sleeps for each one pays a
// wake-up per command: on a request's path of one or two commands that was as much as the
// rest of the request.
constexpr auto kReplySpin = std::chrono::microseconds(100);

// Callers waiting for a reply now, over all connections. Many waiting at once means the
// processors have their work cut out: a poller would only take one from them (and under
// that load the replies come later anyway).
std::atomic<int> waiting_for_replies{0};

class ReplyWait {
 public:
  ReplyWait() : others_(waiting_for_replies.fetch_add(1, std::memory_order_relaxed)) {}
  ~ReplyWait() { waiting_for_replies.fetch_sub(1, std::memory_order_relaxed); }
  ReplyWait(const ReplyWait&) = delete;
  ReplyWait& operator=(const ReplyWait&) = delete;

  bool may_poll() const { return others_ < sched::SpinBudget::Limit(); }

 private:
  const int others_;
};

Reply FromHiredis(const redisReply& r) {
  switch (r.type) {
    case REDIS_REPLY_STRING:
      return Reply::String(std::string(r.str, r.len));
    case REDIS_REPLY_STATUS:
      return Reply::Status(std::string(r.str, r.len));
    case REDIS_REPLY_ERROR:
      return Reply::Error(std::string(r.str, r.len));
    case REDIS_REPLY_INTEGER:
      return Reply::Integer(r.integer);
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> elements;
      elements.reserve(r.elements);
      for (size_t i = 0; i < r.elements; ++i) elements.push_back(FromHiredis(*r.element[i]));
      return Reply::Array(std::move(elements));
    }
    default:
      return Reply::Nil();
  }
}

}  // namespace

Connection::Connection(std::unique_ptr<transport::Transport> transport, std::string peer,
                       size_t max_reply_bytes)
    : transport_(std::move(transport)),
      peer_(std::move(peer)),
      reader_(redisReaderCreate()),
      max_reply_bytes_(max_reply_bytes) {}

Connection::~Connection() { redisReaderFree(reader_); }

absl::Status Connection::Fail(const absl::Status& status) {
  broken_ = true;
  return absl::Status(status.code(), absl::StrCat("Redis at ", peer_, ": ", status.message()));
}

absl::Status Connection::Send(std::string_view requests, absl::Time deadline) {
  if (broken_) return absl::UnavailableError("Redis connection is broken");
  const absl::Status status = transport_->Write(requests, deadline);
  if (!status.ok()) return Fail(status);
  return absl::OkStatus();
}

absl::StatusOr<std::optional<Reply>> Connection::TakeReply() {
  if (broken_) return absl::UnavailableError("Redis connection is broken");
  void* raw = nullptr;
  if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
    return Fail(absl::InternalError(absl::StrCat("protocol error: ", reader_->errstr)));
  }
  // What was fed since the last reply taken is this reply's, and (once it is complete) the
  // bytes of the replies behind it, which the reader still holds.
  const size_t behind = raw == nullptr ? 0 : reader_->len - reader_->pos;
  if (reply_bytes_ - behind > max_reply_bytes_) {
    if (raw != nullptr) freeReplyObject(raw);
    return Fail(absl::ResourceExhaustedError(
        absl::StrCat("a reply exceeds the limit of ", max_reply_bytes_, " bytes")));
  }
  if (raw == nullptr) return std::nullopt;
  reply_bytes_ = behind;
  const Reply reply = FromHiredis(*static_cast<redisReply*>(raw));
  freeReplyObject(raw);
  return reply;
}

absl::Status Connection::ReceiveSome(absl::Time deadline) {
  if (broken_) return absl::UnavailableError("Redis connection is broken");
  char buffer[kReadChunk];
  const absl::StatusOr<size_t> n = transport_->Read(buffer, sizeof buffer, deadline);
  if (!n.ok()) return Fail(n.status());
  return Feed(buffer, *n);
}

absl::StatusOr<size_t> Connection::ReceiveReady() {
  if (broken_) return absl::UnavailableError("Redis connection is broken");
  char buffer[kReadChunk];
  // A deadline in the past: the transport reads what is there and never waits.
  const absl::StatusOr<size_t> n = transport_->Read(buffer, sizeof buffer, absl::InfinitePast());
  if (absl::IsDeadlineExceeded(n.status())) return 0;
  if (!n.ok()) return Fail(n.status());
  RETURN_IF_ERROR(Feed(buffer, *n));
  return *n;
}

absl::Status Connection::Feed(const char* buffer, size_t n) {
  if (redisReaderFeed(reader_, buffer, n) != REDIS_OK) {
    return Fail(absl::InternalError("out of memory buffering a reply"));
  }
  reply_bytes_ += n;
  return absl::OkStatus();
}

bool Connection::WatchForReply(bool may_poll) const {
  if (transport_->HasBufferedInput()) return true;
  if (!may_poll || !sched::SpinBudget::TryAcquire()) return false;
  const auto until = std::chrono::steady_clock::now() + kReplySpin;
  pollfd p{transport_->fd(), POLLIN, 0};
  bool ready = false;
  // A zero-timeout poll() is a system call but never a sleep.
  for (unsigned i = 1; !(ready = poll(&p, 1, 0) != 0); ++i) {
    if (i % 8 == 0 && std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  sched::SpinBudget::Release();
  return ready;
}

absl::StatusOr<Reply> Connection::Receive(absl::Time deadline) {
  bool first_read = true;
  while (true) {
    ASSIGN_OR_RETURN(std::optional<Reply> reply, TakeReply());
    if (reply.has_value()) return *std::move(reply);
    if (first_read) {
      first_read = false;
      // A reply is seldom there the moment its request left, so the first read waits for
      // bytes first: a read that finds nothing would be one more system call per command.
      const ReplyWait wait;
      if (!WatchForReply(wait.may_poll())) {
        const absl::Status ready = transport::WaitForSocket(transport_->fd(), POLLIN, deadline);
        if (!ready.ok()) return Fail(ready);
      }
    }
    RETURN_IF_ERROR(ReceiveSome(deadline));
  }
}

absl::StatusOr<std::vector<Reply>> Connection::RoundTrip(std::string_view requests, size_t count,
                                                         absl::Time deadline) {
  RETURN_IF_ERROR(Send(requests, deadline));
  std::vector<Reply> replies;
  replies.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    ASSIGN_OR_RETURN(Reply reply, Receive(deadline));
    replies.push_back(std::move(reply));
  }
  return replies;
}

bool Connection::IdleAndUsable() const {
  if (broken_ || reader_->len > reader_->pos || transport_->HasBufferedInput()) return false;
  pollfd p{transport_->fd(), POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

}  // namespace vornal::redis
