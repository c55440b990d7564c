#ifndef VORNAL_PKG_PASSWORD_HASHING_LANE_H_
#define VORNAL_PKG_PASSWORD_HASHING_LANE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "internal/budget/fair_share.h"

namespace vornal::password {

// Where the process's password hashes run (a bcrypt check or hash takes tens of milliseconds
// of a core): a few threads of their own and a short queue, so that callers sending passwords
// cannot fill every core with bcrypt while heartbeats and other requests wait. The threads are
// shared by the rule of budget::FairShare between peers (budget::HolderOfAddress: an address, an
// IPv6 /64): a peer alone may run on all of them, a freed thread goes to the waiting work of the
// peer that runs fewest, and the waiting places are shared by the same rule (a peer alone may
// fill all but an eighth of them, and the rest keeps room for peers that wait for little). Past
// its part of the places or a full queue, a call is refused at once (IsLaneFull), never queued
// without bound.
//
// The caller waits for its work without holding a thread when it runs on a fiber (it parks);
// a plain thread blocks.
//
// Thread safety: Run may be called from any thread or fiber.
class HashingLane {
 public:
  struct Options {
    size_t threads = 2;
    // Work waiting for a thread, of every peer.
    size_t max_queued = 32;
  };

  explicit HashingLane(Options options);
  // Ends the threads after the work they took. REQUIRES: no Run is waiting.
  ~HashingLane();
  HashingLane(const HashingLane&) = delete;
  HashingLane& operator=(const HashingLane&) = delete;

  // Runs `work` on a thread of the lane and returns once it returned; ResourceExhausted
  // (IsLaneFull) without running it when `peer` waits for its part of the places or the queue
  // is full.
  absl::Status Run(std::string_view peer, absl::FunctionRef<void()> work);

  // The process's lane: a thread for every two cores (8 to 16) and a queue of 8 a thread.
  static HashingLane& ForProcess();

  // Work waiting for a thread now.
  size_t QueuedForTest();

 private:
  struct Job;

  void Serve();
  // Hands `job`, granted a thread, to the next free one.
  void Ready(Job* job);

  const Options options_;
  // One unit a thread.
  budget::FairShare share_;
  std::mutex mutex_;
  std::condition_variable work_;
  // Jobs granted a thread, not yet taken by one.
  std::deque<Job*> ready_ ABSL_GUARDED_BY(mutex_);
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

// The refusal of a full lane (or of a peer past its share): REST answers it 503.
bool IsLaneFull(const absl::Status& status);

// HashPassword and PasswordMatchesHash on the process's lane, for `peer` ("ip:port" or an
// address). A refusal of the lane comes back as its status.
absl::StatusOr<std::string> HashPasswordOnLane(std::string_view peer, std::string_view password);
absl::StatusOr<bool> PasswordMatchesHashOnLane(std::string_view peer, std::string_view hash,
                                               std::string_view password);

}  // namespace vornal::password

#endif  // VORNAL_PKG_PASSWORD_HASHING_LANE_H_
