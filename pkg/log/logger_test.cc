#include "pkg/log/logger.h"

#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"
#include "pkg/log/log.h"

namespace vornal::log {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() : logger_(fallback_), captured_(logger_) { logger_.SetTimestamps(false); }

  FdSink fallback_;
  Logger logger_;
  CapturedLog captured_;
};

TEST_F(LoggerTest, WritesOnlyLevelsUpToTheLoggersLevel) {
  struct Case {
    Level logger_level;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {Level::kError, {"level=error msg=e\n"}},
      {Level::kInfo, {"level=info msg=i\n", "level=warning msg=w\n", "level=error msg=e\n"}},
      {Level::kTrace,
       {"level=trace msg=t\n", "level=debug msg=d\n", "level=info msg=i\n", "level=warning msg=w\n",
        "level=error msg=e\n"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(LevelName(c.logger_level));
    CapturedLog captured(logger_);
    logger_.SetLevel(c.logger_level);
    logger_.Trace("t");
    logger_.Debug("d");
    logger_.Info("i");
    logger_.Warn("w");
    logger_.Error("e");
    EXPECT_EQ(captured.Lines(), c.want);
  }
}

// Counts how often it is formatted.
struct CountingArg {
  int* count;
  friend absl::FormatConvertResult<absl::FormatConversionCharSet::kString> AbslFormatConvert(
      const CountingArg& arg, const absl::FormatConversionSpec&, absl::FormatSink* sink) {
    ++*arg.count;
    sink->Append("counted");
    return {true};
  }
};

TEST_F(LoggerTest, DisabledEntriesFormatNothing) {
  int formatted = 0;
  logger_.SetLevel(Level::kInfo);
  logger_.Debugf("%s", CountingArg{&formatted});
  logger_.Tracef("%s", CountingArg{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(captured_.Lines().empty());
  logger_.Infof("%s", CountingArg{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_THAT(captured_.Lines(), ElementsAre("level=info msg=counted\n"));
}

TEST_F(LoggerTest, ChildrenAddFieldsAndShareTheLevel) {
  const Logger component = logger_.WithField("component", "AgentGrpcServer");
  const Logger request = component.WithFields({{"agent", "a1"}, {"component", "Tunnel"}});
  logger_.SetLevel(Level::kTrace);  // set after the children were made
  component.Trace("Shutdown()");
  request.Info("Connected", {{"port", 3000}, {"tls", false}, {"error", absl::NotFoundError("no")}});
  logger_.Info("plain");
  EXPECT_THAT(captured_.Lines(),
              ElementsAre("level=trace msg=\"Shutdown()\" component=AgentGrpcServer\n",
                          "level=info msg=Connected agent=a1 component=Tunnel error=no port=3000 "
                          "tls=false\n",
                          "level=info msg=plain\n"));
}

TEST_F(LoggerTest, FormattedMessagesAndTimestamps) {
  logger_.SetTimestamps(true);
  logger_.Infof("Listening for gRPC and REST via http2 on port %d", 3000);
  ASSERT_EQ(captured_.Lines().size(), 1u);
  EXPECT_THAT(captured_.Lines()[0],
              MatchesRegex("time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                           "(Z|[-+][0-9]{2}:[0-9]{2})\" level=info "
                           "msg=\"Listening for gRPC and REST via http2 on port 3000\"\n"));
}

TEST_F(LoggerTest, LinesOfManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([logger = logger_.WithField("thread", t)]() {
      for (int i = 0; i < kLines; ++i) logger.Info("line", {{"i", i}});
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> lines = captured_.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    EXPECT_THAT(line, MatchesRegex("level=info msg=line i=[0-9]+ thread=[0-9]\n"));
  }
}

TEST(FatalTest, WritesTheLineThenExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        SetTimestamps(false);
        WithField("error", "unknown flag: --x").Fatal("Failed executing");
      },
      ::testing::ExitedWithCode(1),
      "level=fatal msg=\"Failed executing\" error=\"unknown flag: --x\"");
  EXPECT_EXIT(Fatalf("Unsupported metrics store url scheme: %s", "ftp"),
              ::testing::ExitedWithCode(1), "level=fatal");
}

}  // namespace
}  // namespace vornal::log
