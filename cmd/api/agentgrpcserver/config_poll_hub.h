#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_CONFIG_POLL_HUB_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_CONFIG_POLL_HUB_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/time/time.h"
#include "internal/sched/condition.h"
#include "internal/sched/periodic_work.h"

namespace vornal::grpc {
class CallContext;
}  // namespace vornal::grpc

namespace vornal::sched {
class TimerService;
class WorkerPool;
}  // namespace vornal::sched

namespace vornal::redis {
class Client;
}  // namespace vornal::redis

namespace vornal::agentgrpcserver {

// The configuration streams' once-a-second look at their devices, made for all streams of the
// process at once. Each period one run on the worker pool reads the configuration reference
// of every watched device from its record-cache entry, in pipelines of HMGETs, and wakes only
// the streams whose device may have changed: its entry is missing (expired or evicted), names
// another configuration than the one the stream sent last, or could not be read. A woken
// stream reads its device through the devices store as before, which refills a missing entry
// from MongoDB. So an idle stream costs neither a wake-up of its task nor a Redis exchange of
// its own per period, and what a stream sends is what a read of its device each period would
// have sent. Without a Redis client every stream is woken every period.
//
// A look that fails (Redis is down or stalls) wakes no stream: each would only wait out the
// same failure in its own read and queue behind the others. It is retried after a back-off
// that doubles from one period up to kMaxRetryDelay, so that once Redis returns every stream
// whose device changed meanwhile is woken within a few seconds.
//
// Thread-safety: Add, the watches and the runs may be used from any thread.
// REQUIRES: the timer service, the pool and the client outlive the hub.
class ConfigPollHub {
 private:
  struct State;

 public:
  // One stream's registration; dropping it ends the watch.
  class Watch {
   public:
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Waits until the device may have changed (true) or the call ended (false). On the
    // stream's fiber this parks it: the hub's run or the call's end wakes it.
    bool Wait();
    // The configuration identifier the stream sent last, against which the entry is compared.
    void SetLastSent(std::string config_id);

   private:
    friend class ConfigPollHub;
    Watch(ConfigPollHub& hub, std::uint64_t id, std::shared_ptr<State> state)
        : hub_(hub), id_(id), state_(std::move(state)) {}

    ConfigPollHub& hub_;
    const std::uint64_t id_;
    const std::shared_ptr<State> state_;
  };

  ConfigPollHub(redis::Client* redis, sched::TimerService& timers, sched::WorkerPool& pool,
                absl::Duration period);
  // Stops the runs.
  ~ConfigPollHub();
  ConfigPollHub(const ConfigPollHub&) = delete;
  ConfigPollHub& operator=(const ConfigPollHub&) = delete;

  // Watches the device `device_id` for the stream of `ctx`, which sent `last_sent`; the watch
  // wakes at once when the call ends.
  std::unique_ptr<Watch> Add(const std::string& device_id, std::string last_sent,
                             const grpc::CallContext& ctx);

  // The longest wait before a failed look is retried.
  static constexpr absl::Duration kMaxRetryDelay = absl::Seconds(4);

  // One period's look (the hub's runs call it, after the back-off of failed looks; tests
  // too). The first failure of a look-up, whose streams were not woken; OK when all were read.
  absl::Status PollOnce();

 private:
  // A run of the periodic work: a look, unless a failed one's back-off still lasts.
  void Run();

  struct State {
    explicit State(std::string device_key, std::string last_sent)
        : key(std::move(device_key)), last_sent(std::move(last_sent)) {}
    void Wake(bool cancel);
    std::string LastSent();

    const std::string key;  // the device's record-cache key
    std::mutex mutex;
    // The stream waits on a fiber: see Watch::Wait.
    sched::Condition woken;
    std::string last_sent ABSL_GUARDED_BY(mutex);
    bool ticked ABSL_GUARDED_BY(mutex) = false;
    bool cancelled ABSL_GUARDED_BY(mutex) = false;
  };

  void Remove(std::uint64_t id);

  redis::Client* const redis_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<State>> watches_ ABSL_GUARDED_BY(mutex_);
  std::uint64_t next_id_ ABSL_GUARDED_BY(mutex_) = 1;
  const absl::Duration period_;
  // Only the runs touch these, one at a time.
  int failed_looks_ = 0;
  absl::Time retry_at_ = absl::InfinitePast();
  // Last: stopped first, while the rest is still there.
  sched::PeriodicWork runs_;
};

}  // namespace vornal::agentgrpcserver

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_CONFIG_POLL_HUB_H_
