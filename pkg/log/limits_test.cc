#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/log/async_sink.h"
#include "pkg/log/captured_log.h"
#include "pkg/log/cut.h"
#include "pkg/log/logger.h"
#include "pkg/log/repeat_gate.h"

namespace vornal::log {
namespace {

using ::testing::ElementsAre;

TEST(CutValueTest, CutsPastTheLimitAndSaysHowLongTheValueWas) {
  struct Case {
    const char* name;
    std::string value;
    size_t max;
    std::string want;
  };
  const Case kCases[] = {
      {"short", "abc", 4, "abc"},
      {"exactly the limit", "abcd", 4, "abcd"},
      {"no limit", std::string(1000, 'x'), 0, std::string(1000, 'x')},
      {"long", "abcdefgh", 4, "abcd\u2026(cut, 8 bytes)"},
      {"never splits a character", "ab\u00e9\u00e9", 3, "ab\u2026(cut, 6 bytes)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string storage;
    EXPECT_EQ(CutValue(c.value, c.max, storage), c.want);
    EXPECT_EQ(Cut(c.value, c.max), c.want);
  }
}

TEST(RepeatGateTest, WritesABurstOfAMessagePerIntervalAndCountsTheRest) {
  RepeatGate gate(absl::Seconds(1), /*burst=*/2);
  const absl::Time t0 = absl::UnixEpoch() + absl::Hours(1);
  EXPECT_TRUE(gate.Admit(Level::kWarning, "refused", t0).write);
  EXPECT_TRUE(gate.Admit(Level::kWarning, "refused", t0 + absl::Milliseconds(1)).write);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(gate.Admit(Level::kWarning, "refused", t0 + absl::Milliseconds(100 * i)).write);
  }
  EXPECT_TRUE(gate.Admit(Level::kError, "refused", t0).write) << "another level";
  EXPECT_TRUE(gate.Admit(Level::kWarning, "other", t0).write) << "another message";
  EXPECT_TRUE(gate.TakeHeld(t0 + absl::Milliseconds(900), /*all=*/false).empty());
  const RepeatGate::Verdict next = gate.Admit(Level::kWarning, "refused", t0 + absl::Seconds(1));
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.held_before, 5u);

  EXPECT_TRUE(gate.Admit(Level::kWarning, "refused", t0 + absl::Milliseconds(1400)).write);
  EXPECT_FALSE(gate.Admit(Level::kWarning, "refused", t0 + absl::Milliseconds(1500)).write);
  const std::vector<RepeatGate::Held> held = gate.TakeHeld(t0 + absl::Seconds(2), false);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].msg, "refused");
  EXPECT_EQ(held[0].level, Level::kWarning);
  EXPECT_EQ(held[0].count, 1u);
  EXPECT_TRUE(gate.TakeHeld(t0 + absl::Seconds(10), false).empty());
}

class LimitedLoggerTest : public ::testing::Test {
 protected:
  LimitedLoggerTest() : logger_(fallback_), captured_(logger_) {
    logger_.SetTimestamps(false);
    logger_.SetLevel(Level::kTrace);
    logger_.SetValueLimits(8, 16);
  }

  FdSink fallback_;
  Logger logger_;
  CapturedLog captured_;
};

TEST_F(LimitedLoggerTest, CutsLongValuesAndMessages) {
  logger_.WithField("host", std::string(100, 'h'))
      .Info("Created device for a very long host name", {{"name", "short"}, {"mac", "0123456789"}});
  EXPECT_THAT(captured_.Lines(),
              ElementsAre("level=info msg=\"Created device f\u2026(cut, 40 bytes)\" "
                          "host=\"hhhhhhhh\u2026(cut, 100 bytes)\" "
                          "mac=\"01234567\u2026(cut, 10 bytes)\" name=short\n"));
}

TEST_F(LimitedLoggerTest, FoldsRepeatsOfInfoAndAboveAndReportsTheirCount) {
  logger_.FoldRepeats(absl::Hours(1));
  for (int i = 0; i < 1000; ++i) {
    logger_.Warn("Forbidden", {{"i", i}});
    logger_.Debug("Request", {{"i", i}});
  }
  logger_.Error("Forbidden");
  const uint64_t burst = RepeatGate::kBurst;
  std::vector<std::string> lines = captured_.Lines();
  ASSERT_EQ(lines.size(), 1001 + burst);
  EXPECT_EQ(lines[0], "level=warning msg=Forbidden i=0\n");
  EXPECT_EQ(lines[1], "level=debug msg=Request i=0\n");
  EXPECT_EQ(lines[2 * burst - 2], absl::StrCat("level=warning msg=Forbidden i=", burst - 1, "\n"));
  EXPECT_EQ(lines[lines.size() - 2], "level=debug msg=Request i=999\n");
  EXPECT_EQ(lines.back(), "level=error msg=Forbidden\n");
  logger_.ReportHeld(/*all=*/false);
  EXPECT_EQ(captured_.Lines().size(), 1001 + burst) << "the hour has not passed";
  logger_.ReportHeld(/*all=*/true);
  lines = captured_.Lines();
  ASSERT_EQ(lines.size(), 1002 + burst);
  EXPECT_EQ(lines.back(),
            absl::StrCat("level=warning msg=Forbidden held_back=", 1000 - burst, "\n"));
}

TEST(QueuedFatalTest, WritesEveryQueuedLineAndTheFatalOneBeforeTheEnd) {
  EXPECT_EXIT(
      {
        FdSink err(2);
        AsyncSink queued(err, 1 << 20);
        Logger logger(queued);
        logger.SetTimestamps(false);
        for (int i = 0; i < 2000; ++i) logger.Info("line", {{"i", i}});
        logger.Fatal("Failed executing");
      },
      ::testing::ExitedWithCode(1), "i=1999\nlevel=fatal msg=\"Failed executing\"");
}

}  // namespace
}  // namespace vornal::log
