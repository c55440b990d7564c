#include "pkg/log/async_sink.h"

#include <atomic>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::log {
namespace {

using ::testing::ElementsAre;

// An output that takes nothing until it is opened: a journal that has stopped reading.
class StalledOutput : public Sink {
 public:
  void Write(std::string_view line) override {
    opened_.WaitForNotification();
    absl::MutexLock lock(&mu_);
    lines_.emplace_back(line);
  }
  void Open() { opened_.Notify(); }
  std::vector<std::string> Lines() {
    absl::MutexLock lock(&mu_);
    return lines_;
  }

 private:
  absl::Notification opened_;
  absl::Mutex mu_;
  std::vector<std::string> lines_;
};

TEST(AsyncSinkTest, AStalledOutputNeitherBlocksWritersNorLosesCountOfDroppedLines) {
  StalledOutput out;
  std::atomic<uint64_t> told_dropped{0};
  AsyncSink sink(out, /*max_bytes=*/100,
                 [&told_dropped](uint64_t dropped) { told_dropped += dropped; });
  sink.Write("first\n");  // taken by the writer, which then stalls in the output
  absl::SleepFor(absl::Milliseconds(50));
  const absl::Time start = absl::Now();
  for (int i = 0; i < 10000; ++i) sink.Write("0123456789\n");
  EXPECT_LT(absl::Now() - start, absl::Seconds(1)) << "writers never wait for the output";
  EXPECT_GE(sink.DroppedForTest(), 10000u - 10);
  out.Open();
  const absl::Time deadline = absl::Now() + absl::Seconds(10);
  while (told_dropped.load() == 0 && absl::Now() < deadline) absl::SleepFor(absl::Milliseconds(5));
  EXPECT_EQ(told_dropped.load(), sink.DroppedForTest());
  sink.Flush();
  const std::vector<std::string> lines = out.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "first\n");
  EXPECT_EQ(lines.size(), 1 + 10000 - sink.DroppedForTest());
}

TEST(AsyncSinkTest, FlushWritesEveryQueuedLineInOrder) {
  StalledOutput out;
  out.Open();
  AsyncSink sink(out, /*max_bytes=*/1 << 20);
  std::vector<std::string> want;
  for (int i = 0; i < 1000; ++i) {
    want.push_back("line " + std::to_string(i) + "\n");
    sink.Write(want.back());
  }
  sink.Flush();
  EXPECT_EQ(out.Lines(), want);
  sink.Write("last\n");
  sink.Flush();
  EXPECT_EQ(out.Lines().back(), "last\n");
}

}  // namespace
}  // namespace vornal::log
