#ifndef VORNAL_CMD_API_STORAGE_REDIS_SUBSCRIBER_H_
#define VORNAL_CMD_API_STORAGE_REDIS_SUBSCRIBER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "cmd/api/storage/redis/connection.h"
#include "cmd/api/storage/redis/connector.h"
#include "cmd/api/storage/redis/subscription.h"
#include "pkg/transport/unique_fd.h"

namespace vornal::redis {

// A message received on a subscription.
struct Message {
  // The pattern that matched, for PSubscribe(); empty for Subscribe().
  std::string pattern;
  std::string channel;
  std::string payload;
};

// The process's one Pub/Sub connection, shared by every subscriber of the process: any number
// of handlers on channels (SUBSCRIBE) and patterns (PSUBSCRIBE), each name subscribed on the
// server once however many handlers it has, and unsubscribed when its last handler goes.
//
//   ASSIGN_OR_RETURN(Subscription subscription,
//                    client.subscriber().Subscribe(channel, [queue](const Message& m) {
//                      queue->Push(m.payload);
//                    }));
//
// A thread of its own, started by the first subscription, owns the connection: it reads the
// messages and runs the handlers, one message at a time, in the order received. Handlers must
// return quickly and never block (hand the work to a queue or task): while one runs, nothing
// else is delivered. When the connection fails (server restart, CLIENT KILL, network; an idle
// connection is probed with PING every 30 seconds), the thread reconnects with a growing
// pause (0.1 s to 5 s) and subscribes every name again; messages published in between are
// lost, as Pub/Sub keeps nothing for absent subscribers.
//
// Thread-safety: every method may be called from any thread; handlers run on the subscriber
// thread. Lock order: mu_ is never held while a handler runs or while the socket is used.
class Subscriber {
 public:
  using Handler = std::function<void(const Message&)>;

  // REQUIRES: `connector` outlives the subscriber.
  explicit Subscriber(const Connector& connector);
  // Stops the thread and closes the connection. REQUIRES: no Subscription of it is active.
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Registers `handler` for messages on exactly `channel` (a literal name; "*" is no
  // wildcard here) and returns once the server has confirmed the subscription, so that every
  // message published afterwards reaches the handler. Unavailable when the server does not
  // confirm within the dial and read time-outs (the handler is then not registered).
  // REQUIRES: not called from a handler (the confirmation is read by the thread that runs it).
  absl::StatusOr<Subscription> Subscribe(std::string_view channel, Handler handler);
  // The same for the channels matching a glob-style `pattern` ("a:tunnelOutbox:*").
  absl::StatusOr<Subscription> PSubscribe(std::string_view pattern, Handler handler);

 private:
  friend class Subscription;

  enum class Kind { kChannel, kPattern };
  // One subscribed name.
  struct Name {
    std::set<uint64_t> handlers;
    // What the server will hold once the commands sent so far are answered.
    bool on_server = false;
    // Commands sent for this name and not yet answered.
    int pending = 0;
  };
  struct Entry {
    Kind kind;
    std::string name;
    std::shared_ptr<Handler> handler;
  };

  absl::StatusOr<Subscription> Add(Kind kind, std::string_view name, Handler handler);
  // See Subscription::Cancel.
  void Remove(uint64_t id);

  std::map<std::string, Name>& NamesOf(Kind kind) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return kind == Kind::kChannel ? channels_ : patterns_;
  }
  bool Stopping();
  void Wake();
  void DrainWake();
  // Sleeps for `pause` unless woken.
  void Pause(absl::Duration pause);

  // The thread: connect, serve, reconnect until stopped.
  void Run();
  // Serves one connection; returns on its failure, or OK when stopping.
  absl::Status Serve(Connection& connection);
  // Sends the (UN)SUBSCRIBE commands that bring the server to the handlers' names.
  absl::Status Reconcile(Connection& connection);
  absl::Status HandleReply(const Reply& reply);
  void Dispatch(Kind kind, const std::string& name, const Message& message);
  // After a connection ended: the server holds nothing any more.
  void ForgetServerState();

  const Connector& connector_;
  // An eventfd that wakes the thread for new names or for stopping.
  const transport::UniqueFd wake_;

  absl::Mutex mu_;
  absl::CondVar changed_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool connected_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_ ABSL_GUARDED_BY(mu_);
  // The subscriber thread's id, kept after the thread ends.
  std::thread::id thread_id_ ABSL_GUARDED_BY(mu_);
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, Entry> entries_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, Name> channels_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, Name> patterns_ ABSL_GUARDED_BY(mu_);
  // The handler running on the subscriber thread, or 0.
  uint64_t running_id_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_SUBSCRIBER_H_
