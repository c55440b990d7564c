/*
 * Runs Redis subscriptions on one background thread that owns the connection, reconnects after
 * failures and calls the handlers. Callers change the wanted state under `mu_` and write to an
 * eventfd; the thread wakes, compares that state with what it has asked of the server, and sends
 * the difference. Replies update the per-name state and signal `changed_`, on which Subscribe
 * waits for its confirmation. After a lost connection the server-side state is forgotten, so the
 * next connection subscribes again to whatever still has handlers.
 */
#include "cmd/api/storage/redis/subscriber.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/redis/command.h"
#include "pkg/log/log.h"
#include "pkg/transport/socket_wait.h"
#include "pkg/util/status_macros.h"

namespace vornal::redis {
namespace {

// Silence on the connection for this long leads to a PING in Serve.
constexpr absl::Duration kHealthCheckInterval = absl::Seconds(30);
// The pause doubles from the lower bound up to the cap: 100, 200, 400, 800, 1600, 3200, then 5000
// ms.
constexpr absl::Duration kMinPause = absl::Milliseconds(100);
constexpr absl::Duration kMaxPause = absl::Seconds(5);
// A connection that fails sooner than this after it was made is followed by a pause, so that
// a server that accepts and drops at once is not hammered.
constexpr absl::Duration kStableConnection = absl::Seconds(1);

}  // namespace

// No thread is started here; the first subscription does that. The descriptor is non-blocking so
// that draining it without a pending wake-up returns at once.
Subscriber::Subscriber(const Connector& connector)
    : connector_(connector), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Subscriber::~Subscriber() {
  std::thread thread;
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    changed_.SignalAll();
    // The thread is moved out so that it can be joined without `mu_`, which Run needs to get to
    // its end. Add tests `stopping_` under the same lock, so no new thread can start after this.
    thread = std::move(thread_);
  }
  Wake();
  if (thread.joinable()) thread.join();
}

absl::StatusOr<Subscription> Subscriber::Subscribe(std::string_view channel, Handler handler) {
  return Add(Kind::kChannel, channel, std::move(handler));
}

absl::StatusOr<Subscription> Subscriber::PSubscribe(std::string_view pattern, Handler handler) {
  return Add(Kind::kPattern, pattern, std::move(handler));
}

// Registers the handler, then blocks until the server has confirmed the name or the deadline
// passes. Confirmations are read by the subscriber's own thread, so a handler calling this, which
// runs on that thread, can only succeed for a name already confirmed.
absl::StatusOr<Subscription> Subscriber::Add(Kind kind, std::string_view name_view,
                                             Handler handler) {
  const std::string name(name_view);
  const char* what = kind == Kind::kChannel ? "channel" : "pattern";
  if (!wake_.valid()) return absl::InternalError("the Redis subscriber has no wake-up descriptor");
  uint64_t id = 0;
  {
    absl::MutexLock lock(&mu_);
    if (stopping_) return absl::CancelledError("the Redis subscriber is stopping");
    id = next_id_++;
    // The entry is in place before the thread starts or is woken, so its next Reconcile sees the
    // name. The handler is shared so that Dispatch can keep it alive while it runs without the
    // lock.
    entries_[id] = Entry{kind, name, std::make_shared<Handler>(std::move(handler))};
    NamesOf(kind)[name].handlers.insert(id);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread(&Subscriber::Run, this);
        thread_id_ = thread_.get_id();
      } catch (const std::system_error&) {
        // The system's limit on threads: this subscription fails, the next one tries again.
        entries_.erase(id);
        // The name may stay behind with no handlers; a later Reconcile erases it.
        NamesOf(kind)[name].handlers.erase(id);
        return absl::UnavailableError(
            "no thread could be started for the Redis subscriber: try again later");
      }
    }
  }
  Wake();
  const ClientOptions& options = connector_.options();
  const absl::Time deadline = absl::Now() + options.dial_timeout + options.read_timeout;
  {
    absl::MutexLock lock(&mu_);
    while (!stopping_) {
      const Name& state = NamesOf(kind)[name];
      // `on_server` alone says only that a request was sent; `pending` must also be 0 for the
      // server to have answered it. A second handler on a confirmed name passes at once.
      if (connected_ && state.on_server && state.pending == 0) return Subscription(this, id);
      if (changed_.WaitWithDeadline(&mu_, deadline) && absl::Now() >= deadline) break;
    }
  }
  // Withdraws the handler, so a late confirmation cannot leave it receiving messages after the
  // caller was told of failure.
  Remove(id);
  return absl::UnavailableError(
      absl::StrCat("Redis did not confirm the subscription to ", what, " ", name));
}

void Subscriber::Remove(uint64_t id) {
  {
    absl::MutexLock lock(&mu_);
    auto entry = entries_.find(id);
    if (entry == entries_.end()) return;
    std::map<std::string, Name>& names = NamesOf(entry->second.kind);
    if (auto name = names.find(entry->second.name); name != names.end()) {
      name->second.handlers.erase(id);
    }
    entries_.erase(entry);
    // Waits out a running call of this handler, so that the caller may then free what the handler
    // uses. A handler removing itself must not wait, as it would be waiting for its own return.
    const bool on_thread = std::this_thread::get_id() == thread_id_;
    while (running_id_ == id && !on_thread) changed_.Wait(&mu_);
  }
  Wake();
}

bool Subscriber::Stopping() {
  absl::MutexLock lock(&mu_);
  return stopping_;
}

void Subscriber::Wake() {
  // The eventfd adds up writes, so several wake-ups before the thread looks become one.
  const uint64_t one = 1;
  // A full counter still wakes the thread, so a failed write needs no handling.
  [[maybe_unused]] const ssize_t n = write(wake_.get(), &one, sizeof one);
}

void Subscriber::DrainWake() {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = read(wake_.get(), &count, sizeof count);
}

// Sleeps on the wake-up descriptor rather than the clock, so stopping or a new subscription cuts
// the pause short.
void Subscriber::Pause(absl::Duration pause) {
  pollfd p{wake_.get(), POLLIN, 0};
  if (poll(&p, 1, transport::PollTimeoutMs(absl::Now() + pause)) > 0) DrainWake();
}

void Subscriber::Run() {
  absl::Duration pause = kMinPause;
  bool failing = false;
  while (!Stopping()) {
    absl::StatusOr<std::unique_ptr<Connection>> connection = connector_.Connect();
    if (!connection.ok()) {
      // `failing` keeps the log to one error per outage, however many attempts it takes.
      if (!failing) {
        log::Error("Failed connecting the Redis subscriber; retrying",
                   {{"error", connection.status()}});
      }
      failing = true;
      Pause(pause);
      pause = std::min(pause * 2, kMaxPause);
      continue;
    }
    if (failing) log::Info("Redis subscriber connected again");
    failing = false;
    const absl::Time connected_at = absl::Now();
    const absl::Status status = Serve(**connection);
    connection->reset();
    ForgetServerState();
    if (Stopping()) break;
    log::Error("Failed reading from the Redis subscription; reconnecting", {{"error", status}});
    failing = true;
    // The pause goes back to its minimum only after a connection that lasted; a server that
    // accepts and drops at once keeps the pause growing.
    if (absl::Now() - connected_at < kStableConnection) {
      Pause(pause);
      pause = std::min(pause * 2, kMaxPause);
    } else {
      pause = kMinPause;
    }
  }
}

// Names that still have handlers stay, marked as not on the server, which makes the next Reconcile
// request them again. Names without handlers have nothing left to unsubscribe and go.
void Subscriber::ForgetServerState() {
  absl::MutexLock lock(&mu_);
  connected_ = false;
  for (std::map<std::string, Name>* names : {&channels_, &patterns_}) {
    for (auto it = names->begin(); it != names->end();) {
      it->second.on_server = false;
      it->second.pending = 0;
      it = it->second.handlers.empty() ? names->erase(it) : std::next(it);
    }
  }
  changed_.SignalAll();
}

absl::Status Subscriber::Reconcile(Connection& connection) {
  std::string requests;
  {
    absl::MutexLock lock(&mu_);
    for (Kind kind : {Kind::kChannel, Kind::kPattern}) {
      std::map<std::string, Name>& names = NamesOf(kind);
      for (auto it = names.begin(); it != names.end();) {
        Name& state = it->second;
        const bool wanted = !state.handlers.empty();
        // Example: a new channel has a handler and `on_server` false, so SUBSCRIBE is queued,
        // `on_server` becomes true and `pending` 1. If the handler goes before the reply,
        // UNSUBSCRIBE is queued and `pending` is 2; the name is erased when both replies are in.
        if (wanted != state.on_server) {
          const std::string_view verb = kind == Kind::kChannel
                                            ? (wanted ? "SUBSCRIBE" : "UNSUBSCRIBE")
                                            : (wanted ? "PSUBSCRIBE" : "PUNSUBSCRIBE");
          const std::string_view args[] = {verb, it->first};
          AppendCommand(args, requests);
          state.on_server = wanted;
          ++state.pending;
        }
        it = (!wanted && state.pending == 0) ? names.erase(it) : std::next(it);
      }
    }
  }
  // The lock is released by now, so a slow socket does not hold up callers of Subscribe or Remove.
  if (requests.empty()) return absl::OkStatus();
  return connection.Send(requests, absl::Now() + connector_.options().write_timeout);
}

absl::Status Subscriber::Serve(Connection& connection) {
  {
    absl::MutexLock lock(&mu_);
    connected_ = true;
  }
  RETURN_IF_ERROR(Reconcile(connection));
  const ClientOptions& options = connector_.options();
  absl::Time last_input = absl::Now();
  std::optional<absl::Time> ping_deadline;
  while (true) {
    // Replies already buffered are used up before polling, since poll reports only what is still
    // in the socket.
    while (true) {
      ASSIGN_OR_RETURN(const std::optional<Reply> reply, connection.TakeReply());
      if (!reply.has_value()) break;
      RETURN_IF_ERROR(HandleReply(*reply));
    }
    if (Stopping()) return absl::OkStatus();
    const absl::Time wake_at = ping_deadline.value_or(last_input + kHealthCheckInterval);
    pollfd fds[2] = {{connection.fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // With bytes already buffered the timeout is 0: the wake-up descriptor is still looked at, but
    // the thread does not sleep on input it already has.
    const int n =
        poll(fds, 2, connection.HasBufferedInput() ? 0 : transport::PollTimeoutMs(wake_at));
    if (n < 0 && errno != EINTR) {
      return absl::UnavailableError(transport::ErrnoText("poll failed", errno));
    }
    if (n > 0 && fds[1].revents != 0) {
      // Drained before Reconcile, so a change made during it leaves the descriptor readable and
      // brings another pass.
      DrainWake();
      if (Stopping()) return absl::OkStatus();
      RETURN_IF_ERROR(Reconcile(connection));
    }
    if ((n > 0 && fds[0].revents != 0) || connection.HasBufferedInput()) {
      RETURN_IF_ERROR(connection.ReceiveSome(absl::Now() + options.read_timeout));
      last_input = absl::Now();
      // Input of whatever kind proves the server alive, so an ordinary message counts as well as
      // the PONG.
      ping_deadline.reset();
      continue;
    }
    const absl::Time now = absl::Now();
    if (ping_deadline.has_value() && now >= *ping_deadline) {
      return absl::DeadlineExceededError("the Redis server did not answer PING");
    }
    if (!ping_deadline.has_value() && now >= last_input + kHealthCheckInterval) {
      const std::string_view args[] = {"PING"};
      std::string request;
      AppendCommand(args, request);
      RETURN_IF_ERROR(connection.Send(request, now + options.write_timeout));
      ping_deadline = now + options.read_timeout;
    }
  }
}

absl::Status Subscriber::HandleReply(const Reply& reply) {
  // An error reply ends Serve, and Run then reconnects.
  RETURN_IF_ERROR(reply.ToStatus());
  const std::vector<Reply>& e = reply.elements();
  if (reply.type() != Reply::Type::kArray || e.empty()) {
    return absl::InternalError("unexpected reply on the Redis subscription");
  }
  const std::string& kind = e[0].text();
  if (kind == "message" && e.size() == 3) {
    Dispatch(Kind::kChannel, e[1].text(), Message{"", e[1].text(), e[2].text()});
    return absl::OkStatus();
  }
  if (kind == "pmessage" && e.size() == 4) {
    Dispatch(Kind::kPattern, e[1].text(), Message{e[1].text(), e[2].text(), e[3].text()});
    return absl::OkStatus();
  }
  if ((kind == "subscribe" || kind == "unsubscribe" || kind == "psubscribe" ||
       kind == "punsubscribe") &&
      e.size() >= 2) {
    absl::MutexLock lock(&mu_);
    // The first letter tells pattern confirmations from channel ones.
    std::map<std::string, Name>& names = NamesOf(kind[0] == 'p' ? Kind::kPattern : Kind::kChannel);
    if (auto it = names.find(e[1].text()); it != names.end()) {
      Name& state = it->second;
      if (state.pending > 0) --state.pending;
      // This is the last answer for a name nobody wants, so its record can go; while answers are
      // outstanding it must stay to count them.
      if (!state.on_server && state.pending == 0 && state.handlers.empty()) names.erase(it);
    }
    changed_.SignalAll();
    return absl::OkStatus();
  }
  if (kind == "pong") return absl::OkStatus();
  return absl::InternalError(absl::StrCat("unexpected reply on the Redis subscription: ", kind));
}

void Subscriber::Dispatch(Kind kind, const std::string& name, const Message& message) {
  // The ids are copied so that handlers run without `mu_` and may add or remove subscriptions.
  // Each id is looked up again before its call: if handler 3 removes handler 5, the latter is
  // skipped.
  std::vector<uint64_t> ids;
  {
    absl::MutexLock lock(&mu_);
    std::map<std::string, Name>& names = NamesOf(kind);
    if (auto it = names.find(name); it != names.end()) {
      ids.assign(it->second.handlers.begin(), it->second.handlers.end());
    }
  }
  for (uint64_t id : ids) {
    std::shared_ptr<Handler> handler;
    {
      absl::MutexLock lock(&mu_);
      auto entry = entries_.find(id);
      if (entry == entries_.end()) continue;
      running_id_ = id;
      handler = entry->second.handler;
    }
    (*handler)(message);
    // Dropped before `running_id_` is cleared, so that when a waiting Remove returns, what the
    // handler captured has been released as well.
    handler.reset();
    absl::MutexLock lock(&mu_);
    running_id_ = 0;
    changed_.SignalAll();
  }
}

}  // namespace vornal::redis
