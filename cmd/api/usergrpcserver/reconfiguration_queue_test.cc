#include "cmd/api/usergrpcserver/reconfiguration_queue.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"

namespace vornal::usergrpcserver {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Far longer than a waiter takes to arrive; only a broken exclusion waits this long.
constexpr absl::Duration kWait = absl::Seconds(10);

// The callable the queue is given: records each call with its thread, and holds the calls for
// devices named "block*" until Release().
class Recorder {
 public:
  struct Call {
    std::string device;
    std::thread::id thread;
  };

  ReconfigurationQueue::Reconfigure Callable() {
    return [this](const std::string& id) {
      Reconfigure(id);
      return id.rfind("fail", 0) == 0 ? absl::InternalError("failed " + id) : absl::OkStatus();
    };
  }

  void Reconfigure(const std::string& id) {
    {
      absl::MutexLock lock(&mu_);
      calls_.push_back({id, std::this_thread::get_id()});
      if (++in_flight_[id] > 1) overlapped_ = true;
      ++started_;
    }
    if (id.rfind("block", 0) == 0) release_.WaitForNotification();
    absl::MutexLock lock(&mu_);
    --in_flight_[id];
  }

  void Release() { release_.Notify(); }
  void WaitStarted(int n) {
    absl::MutexLock lock(&mu_);
    std::pair<Recorder*, int> arg(this, n);
    mu_.Await(absl::Condition(
        +[](std::pair<Recorder*, int>* a)
             ABSL_NO_THREAD_SAFETY_ANALYSIS { return a->first->started_ >= a->second; },
        &arg));
  }
  std::vector<std::string> Devices() {
    absl::MutexLock lock(&mu_);
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.device);
    return out;
  }
  std::vector<Call> Calls() {
    absl::MutexLock lock(&mu_);
    return calls_;
  }
  bool Overlapped() {
    absl::MutexLock lock(&mu_);
    return overlapped_;
  }

 private:
  absl::Mutex mu_;
  std::vector<Call> calls_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, int> in_flight_ ABSL_GUARDED_BY(mu_);
  bool overlapped_ ABSL_GUARDED_BY(mu_) = false;
  int started_ ABSL_GUARDED_BY(mu_) = 0;
  absl::Notification release_;
};

TEST(ReconfigurationQueueTest, AJobsDevicesRunInOrderOnOneWorker) {
  Recorder recorder;
  ReconfigurationQueue queue(recorder.Callable());
  queue.Submit({"a", "b", "c", "b"});
  queue.Submit({});
  queue.WaitIdleForTest();
  const std::vector<Recorder::Call> calls = recorder.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(recorder.Devices(), ElementsAre("a", "b", "c"));
  EXPECT_EQ(calls[0].thread, calls[1].thread);
  EXPECT_EQ(calls[1].thread, calls[2].thread);
}

TEST(ReconfigurationQueueTest, OneDeviceIsNeverReconfiguredTwiceAtOnce) {
  Recorder recorder;
  ReconfigurationQueue queue(recorder.Callable());
  queue.Submit({"block-d"});
  recorder.WaitStarted(1);
  // Submit answers while the first job is held; the second job waits for the device.
  queue.Submit({"x", "block-d"});
  recorder.WaitStarted(2);  // "x" ran on another worker
  // Released only once that worker waits for the device: released earlier, the two calls
  // could miss each other by timing alone.
  EXPECT_TRUE(queue.WaitForTurnWaitersForTest(1, kWait)) << "the second job waits for the device";
  recorder.Release();
  queue.WaitIdleForTest();
  EXPECT_FALSE(recorder.Overlapped());
  EXPECT_THAT(recorder.Devices(), ElementsAre("block-d", "x", "block-d"));
}

TEST(ReconfigurationQueueTest, AnEntryALaterJobAlsoNamesIsSkipped) {
  Recorder recorder;
  ReconfigurationQueue queue(recorder.Callable(), /*workers=*/1);
  queue.Submit({"block"});
  recorder.WaitStarted(1);
  queue.Submit({"a", "b"});
  queue.Submit({"a"});
  // A lookup's devices are known only when it runs: "b" runs for the first job too.
  queue.SubmitLookup([] { return std::vector<std::string>{"b", "c"}; });
  recorder.Release();
  queue.WaitIdleForTest();
  EXPECT_THAT(recorder.Devices(), ElementsAre("block", "b", "a", "b", "c"));
}

TEST(ReconfigurationQueueTest, AFullQueueDelaysSubmitAndLosesNothing) {
  log::CapturedLog captured;
  Recorder recorder;
  ReconfigurationQueue queue(recorder.Callable(), /*workers=*/1, /*capacity=*/2);
  queue.Submit({"block"});
  recorder.WaitStarted(1);
  queue.Submit({"a"});
  std::atomic<bool> submitted = false;
  std::thread late([&queue, &submitted] {
    queue.Submit({"b"});
    submitted = true;
  });
  while (!captured.Contains("msg=\"Reconfiguration queue full\"")) {
    absl::SleepFor(absl::Milliseconds(1));
  }
  EXPECT_FALSE(submitted);
  recorder.Release();
  late.join();
  queue.WaitIdleForTest();
  EXPECT_TRUE(submitted);
  EXPECT_THAT(recorder.Devices(), UnorderedElementsAre("block", "a", "b"));
}

TEST(ReconfigurationQueueTest, ReconfigureNowRunsOnTheCallerAndSupersedesQueuedEntries) {
  Recorder recorder;
  ReconfigurationQueue queue(recorder.Callable(), /*workers=*/1);
  queue.Submit({"block"});
  recorder.WaitStarted(1);
  queue.Submit({"d", "fail-d"});
  EXPECT_TRUE(queue.ReconfigureNow("d").ok());
  const absl::Status failed = queue.ReconfigureNow("fail-d");
  EXPECT_EQ(failed.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(failed.message(), "failed fail-d");
  recorder.Release();
  queue.WaitIdleForTest();
  // The queued entries of both devices were older than the runs: skipped.
  EXPECT_THAT(recorder.Devices(), ElementsAre("block", "d", "fail-d"));
  const std::vector<Recorder::Call> calls = recorder.Calls();
  EXPECT_EQ(calls[1].thread, std::this_thread::get_id());
  queue.Submit({"d"});
  queue.WaitIdleForTest();
  EXPECT_THAT(recorder.Devices(), ElementsAre("block", "d", "fail-d", "d"));
}

TEST(ReconfigurationQueueTest, ReconfigureNowWaitsForTheDevicesRunningCall) {
  Recorder recorder;
  ReconfigurationQueue queue(recorder.Callable());
  queue.Submit({"block-d"});
  recorder.WaitStarted(1);
  std::thread now([&queue] { EXPECT_TRUE(queue.ReconfigureNow("block-d").ok()); });
  EXPECT_TRUE(queue.WaitForTurnWaitersForTest(1, kWait)) << "the caller waits for the device";
  recorder.Release();
  now.join();
  queue.WaitIdleForTest();
  EXPECT_FALSE(recorder.Overlapped());
  EXPECT_THAT(recorder.Devices(), ElementsAre("block-d", "block-d"));
}

// Sixteen entries: a user alone queues all but the reserve and waits past it, while another
// user's job goes in at once; nothing is lost.
TEST(ReconfigurationQueueTest, AUserAloneQueuesAllButTheReserveAndAnotherStillQueuesAtOnce) {
  Recorder recorder;
  ReconfigurationQueue queue(recorder.Callable(), /*workers=*/1, /*capacity=*/16);
  queue.Submit("alice", {"block"});
  recorder.WaitStarted(1);
  std::vector<std::string> many;
  for (int i = 0; i < 13; ++i) many.push_back("a" + std::to_string(i));
  queue.Submit("alice", many);
  std::atomic<bool> alices_next = false;
  std::thread late([&queue, &alices_next] {
    queue.Submit("alice", {"a-late"});
    alices_next = true;
  });
  queue.Submit("bob", {"b1"});
  absl::SleepFor(absl::Milliseconds(20));
  EXPECT_FALSE(alices_next) << "past her part, in the reserve";
  recorder.Release();
  late.join();
  queue.WaitIdleForTest();
  EXPECT_EQ(recorder.Devices().size(), 16u);
  EXPECT_EQ(recorder.Devices()[14], "b1") << "Bob's job is taken in his turn";
  EXPECT_EQ(recorder.Devices()[15], "a-late");
}

TEST(ReconfigurationQueueTest, UsersJobsAreTakenInTurn) {
  Recorder recorder;
  ReconfigurationQueue queue(recorder.Callable(), /*workers=*/1);
  queue.Submit("alice", {"block"});
  recorder.WaitStarted(1);
  // Alice queues three jobs before Bob's one: Bob's comes after her first.
  queue.Submit("alice", {"a1"});
  queue.Submit("alice", {"a2"});
  queue.Submit("alice", {"a3"});
  queue.Submit("bob", {"b1"});
  queue.SubmitLookup("carol", []() { return std::vector<std::string>{"c1"}; });
  recorder.Release();
  queue.WaitIdleForTest();
  EXPECT_THAT(recorder.Devices(), ElementsAre("block", "a1", "b1", "c1", "a2", "a3"));
}

}  // namespace
}  // namespace vornal::usergrpcserver
