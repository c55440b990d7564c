/*
 * Checks the request encoding and the text of lifetimes and scores as pure functions, without a
 * server.
 */
#include "cmd/api/storage/redis/command.h"

#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace vornal::redis {
namespace {

TEST(AppendCommandTest, SendsEveryWordAsABulkString) {
  std::string out;
  // The length 8 takes in the CRLF and the final NUL, so "$8" below shows that bytes are counted,
  // not text up to a line end or NUL.
  const std::string value("a b\r\n*1\0", 8);
  const std::string_view words[] = {"SET", "k", value};
  AppendCommand(words, out);
  EXPECT_EQ(out, "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$8\r\n" + value + "\r\n");
}

TEST(ExpiryArgsTest, WholeSecondsInSecondsElseMilliseconds) {
  struct Case {
    const char* name;
    absl::Duration ttl;
    std::string unit;
    std::string value;
  };
  // 1500 ms leaves 500 ms over a whole second and so goes out as PX, while 24 hours divide evenly
  // and stay EX.
  const Case kCases[] = {
      {"15 minutes", absl::Minutes(15), "EX", "900"},
      {"24 hours", absl::Hours(24), "EX", "86400"},
      {"1.5 s", absl::Milliseconds(1500), "PX", "1500"},
      {"200 ms", absl::Milliseconds(200), "PX", "200"},
      {"below a millisecond", absl::Microseconds(10), "PX", "1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> args = ExpiryArgs(c.ttl);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], c.unit);
    EXPECT_EQ(args[1], c.value);
  }
}

TEST(FormatScoreTest, WritesIntegersWithoutFraction) {
  EXPECT_EQ(FormatScore(1700000005), "1700000005");
  EXPECT_EQ(FormatScore(-3), "-3");
  EXPECT_EQ(FormatScore(1.5), "1.5");
  EXPECT_EQ(FormatScore(1.0 / 0.0), "+inf");
  EXPECT_EQ(FormatScore(-1.0 / 0.0), "-inf");
}

}  // namespace
}  // namespace vornal::redis
