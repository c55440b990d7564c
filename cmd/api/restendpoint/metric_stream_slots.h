#ifndef VORNAL_CMD_API_RESTENDPOINT_METRIC_STREAM_SLOTS_H_
#define VORNAL_CMD_API_RESTENDPOINT_METRIC_STREAM_SLOTS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "internal/budget/fair_share.h"
#include "internal/sched/cancellation.h"

namespace vornal::restendpoint {

// The metric streams each user holds open in this process, so that no one user's streams can
// take every handler, timer and reading of the process: a stream opens only while its user
// holds fewer than the cap (a cap of the table in budgets.h, with no reserve). The streams' loads
// take turns of one process-wide count (the threads of the pool they run on), shared between the
// users by the fair share of internal/budget/budgets.h: a user alone may run loads on all of them
// but the reserve, users together each up to their fair part, and a user's stream arriving while
// the others fill them loads at once from the reserve. A stream past its user's part waits for a
// turn, parked, holding no thread; each ended load grants one waiter (fewest-held user first, in
// the order they asked among equals), and a stream whose client left drops out of the line.
//
// Thread-safety: any number of streams open and end at once. REQUIRES: outlives its slots.
class MetricStreamSlots {
 public:
  // Streams of one user open at once.
  static constexpr size_t kMaxPerUser = 100;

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

  // A running load's turn; given back when destroyed.
  using LoadTurn = budget::FairLease;

  // `load_turns`: loads of all users running at once (at least 1).
  MetricStreamSlots(size_t max_per_user, size_t load_turns);
  MetricStreamSlots(const MetricStreamSlots&) = delete;
  MetricStreamSlots& operator=(const MetricStreamSlots&) = delete;

  // A place for one more stream of `user`, or nullopt when the user holds the cap already.
  std::optional<Slot> Take(const std::string& user);

  // Streams `user` holds open now.
  size_t OpenFor(const std::string& user) const;

  // Waits until `user` (empty: the server's own) is granted a load turn (on a fiber, parked)
  // and takes it; nullopt once `cancelled` is (the client left) before a turn came.
  [[nodiscard]] std::optional<LoadTurn> WaitForLoadTurn(const std::string& user,
                                                        sched::Cancellation& cancelled);

  // Load turns waited for now, of every user (tests).
  size_t WaitingForTest() const { return loads_.waiting(); }

 private:
  void Give(const std::string& user);

  const size_t max_per_user_;
  budget::FairShare loads_;
  mutable absl::Mutex mu_;
  // Users with at least one open stream.
  absl::flat_hash_map<std::string, size_t> open_ ABSL_GUARDED_BY(mu_);
};

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_METRIC_STREAM_SLOTS_H_
