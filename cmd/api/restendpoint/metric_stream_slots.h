#ifndef VORNAL_CMD_API_RESTENDPOINT_METRIC_STREAM_SLOTS_H_
#define VORNAL_CMD_API_RESTENDPOINT_METRIC_STREAM_SLOTS_H_

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "internal/sched/cancellation.h"
#include "internal/sched/condition.h"

namespace vornal::restendpoint {

// The metric streams each user holds open in this process, so that no one user's streams can
// take every handler, timer and reading of the process: a stream opens only while its user
// holds fewer than the cap. Of a user's open streams, only a few load at once: the others wait
// their turn, parked, so that a slow metrics store fills neither the blocking pool nor the
// store's connections with one user's loads. A user's streams get their turns in the order they
// asked: each ended load hands its turn to the user's first waiter and wakes no other stream,
// and a stream whose client left drops out of the line.
//
// Thread-safety: any number of streams open and end at once. REQUIRES: outlives its slots.
class MetricStreamSlots {
 public:
  // Streams of one user open at once.
  static constexpr size_t kMaxPerUser = 100;
  // Loads of one user's streams running at once.
  static constexpr size_t kLoadsPerUser = 4;

  // A stream's hold on one of its user's places; gives it back when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : slots_(other.slots_), user_(std::move(other.user_)) {
      other.slots_ = nullptr;
    }
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class MetricStreamSlots;
    Slot(MetricStreamSlots& slots, std::string user) : slots_(&slots), user_(std::move(user)) {}

    MetricStreamSlots* slots_;
    std::string user_;
  };

  // A running load's hold on one of its user's load turns; gives it back when destroyed.
  class LoadTurn {
   public:
    LoadTurn(LoadTurn&& other) noexcept
        : slots_(std::exchange(other.slots_, nullptr)), user_(other.user_) {}
    LoadTurn& operator=(LoadTurn&&) = delete;
    LoadTurn(const LoadTurn&) = delete;
    LoadTurn& operator=(const LoadTurn&) = delete;
    ~LoadTurn();

   private:
    friend class MetricStreamSlots;
    LoadTurn(MetricStreamSlots& slots, const std::string& user) : slots_(&slots), user_(user) {}

    MetricStreamSlots* slots_;
    const std::string& user_;
  };

  explicit MetricStreamSlots(size_t max_per_user = kMaxPerUser,
                             size_t loads_per_user = kLoadsPerUser)
      : max_per_user_(max_per_user), loads_per_user_(loads_per_user) {}
  MetricStreamSlots(const MetricStreamSlots&) = delete;
  MetricStreamSlots& operator=(const MetricStreamSlots&) = delete;

  // A place for one more stream of `user`, or nullopt when the user holds the cap already.
  std::optional<Slot> Take(const std::string& user);

  // Streams `user` holds open now.
  size_t OpenFor(const std::string& user) const;

  // Waits until `user` has a load turn (on a fiber, parked) and takes it; nullopt once
  // `cancelled` is (the client left) before a turn came. `user` must outlive the turn.
  [[nodiscard]] std::optional<LoadTurn> WaitForLoadTurn(const std::string& user,
                                                        sched::Cancellation& cancelled);

  // Streams of `user` waiting for a load turn (tests).
  size_t WaitingForTest(const std::string& user);

 private:
  // One stream in its user's line, on its own frame while it waits.
  struct TurnWaiter {
    sched::Condition woken;
    bool granted = false;
    bool cancelled = false;
  };
  // A user's running loads and the streams waiting for a turn, the first come first.
  struct UserLoads {
    size_t running = 0;
    std::deque<TurnWaiter*> waiting;
  };

  void Give(const std::string& user);
  void GiveLoadTurn(const std::string& user);

  const size_t max_per_user_;
  const size_t loads_per_user_;
  // Apart from mu_: a turn is waited for on a Condition, which takes a std::mutex.
  std::mutex loads_mutex_;
  // Users with at least one load running.
  absl::flat_hash_map<std::string, UserLoads> loading_ ABSL_GUARDED_BY(loads_mutex_);
  mutable absl::Mutex mu_;
  // Users with at least one open stream.
  absl::flat_hash_map<std::string, size_t> open_ ABSL_GUARDED_BY(mu_);
};

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_METRIC_STREAM_SLOTS_H_
