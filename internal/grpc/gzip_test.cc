#include "internal/grpc/gzip.h"

#include <gtest/gtest.h>

#include <string>

namespace vornal::grpc {
namespace {

TEST(Gzip, RoundTripsAndAppends) {
  for (const std::string& text : {std::string(), std::string("hello"), std::string(300000, 'q')}) {
    SCOPED_TRACE(text.size());
    std::string packed = "prefix";
    ASSERT_TRUE(GzipCompress(text, &packed).ok());
    ASSERT_EQ(packed.substr(0, 6), "prefix");
    EXPECT_EQ(static_cast<unsigned char>(packed[6]), 0x1f);  // gzip magic
    std::string unpacked = "old";
    ASSERT_TRUE(GzipDecompress(std::string_view(packed).substr(6), text.size(), &unpacked).ok());
    EXPECT_EQ(unpacked, text);
  }
}

TEST(Gzip, RefusesBadAndOversizedInput) {
  std::string bomb;
  ASSERT_TRUE(GzipCompress(std::string(10 << 20, '\0'), &bomb).ok());
  std::string good;
  ASSERT_TRUE(GzipCompress("some message", &good).ok());
  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    absl::StatusCode code;
  };
  const Case cases[] = {
      {"bomb over the limit", bomb, 4 << 20, absl::StatusCode::kResourceExhausted},
      {"one byte over", good, 11, absl::StatusCode::kResourceExhausted},
      {"exactly the limit", good, 12, absl::StatusCode::kOk},
      {"truncated", good.substr(0, good.size() - 3), 100, absl::StatusCode::kInternal},
      {"trailing junk", good + "x", 100, absl::StatusCode::kInternal},
      {"not gzip", "plain text, not compressed", 100, absl::StatusCode::kInternal},
      {"empty", "", 100, absl::StatusCode::kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(GzipDecompress(c.in, c.limit, &out).code(), c.code);
  }
}

TEST(Gzip, AsksBeforeEachGrowthAndStopsWhenRefused) {
  std::string bomb;
  ASSERT_TRUE(GzipCompress(std::string(3 << 20, '\0'), &bomb).ok());
  size_t asked = 0;
  std::string out;
  const absl::Status refused = GzipDecompress(
      bomb, 4 << 20,
      [&](size_t n) {
        asked = n;
        return n <= (1 << 20);
      },
      &out);
  EXPECT_EQ(refused.code(), absl::StatusCode::kResourceExhausted);
  // It stopped at the first growth past what was granted.
  EXPECT_GT(asked, size_t{1} << 20);
  EXPECT_LE(asked, (size_t{1} << 20) + (128 << 10));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(GzipDecompress(
                  bomb, 4 << 20, [](size_t) { return true; }, &out)
                  .ok());
  EXPECT_EQ(out.size(), size_t{3} << 20);
}

}  // namespace
}  // namespace vornal::grpc
