#include "internal/grpc/binary_header.h"

#include <gtest/gtest.h>

namespace vornal::grpc {
namespace {

TEST(BinaryHeader, EncodesUnpaddedAndDecodesEitherForm) {
  struct Case {
    std::string bytes;
    const char* unpadded;
    const char* padded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"a", "YQ", "YQ=="},
      {"ab", "YWI", "YWI="},
      {"abc", "YWJj", "YWJj"},
      {std::string("\0\xff\x10", 3), "AP8Q", "AP8Q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unpadded);
    EXPECT_EQ(EncodeBinaryHeader(c.bytes), c.unpadded);
    EXPECT_EQ(DecodeBinaryHeader(c.unpadded).value_or("<error>"), c.bytes);
    EXPECT_EQ(DecodeBinaryHeader(c.padded).value_or("<error>"), c.bytes);
  }
  for (const char* bad : {"Y", "YQ=", "YW=I", "YQ\n", "Y Q", "a-b_"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(DecodeBinaryHeader(bad).status().code(), absl::StatusCode::kInvalidArgument);
  }
  EXPECT_TRUE(IsBinaryHeader("trace-bin"));
  EXPECT_FALSE(IsBinaryHeader("bin"));
  EXPECT_FALSE(IsBinaryHeader("trace-binary"));
}

}  // namespace
}  // namespace vornal::grpc
