#include "internal/grpc/grpc_timeout.h"

#include <gtest/gtest.h>

namespace vornal::grpc {
namespace {

using std::chrono::nanoseconds;

TEST(ParseGrpcTimeout, Table) {
  struct Case {
    const char* value;
    bool ok;
    nanoseconds want;
  };
  const Case cases[] = {
      {"1H", true, std::chrono::hours(1)},
      {"2M", true, std::chrono::minutes(2)},
      {"30S", true, std::chrono::seconds(30)},
      {"100m", true, std::chrono::milliseconds(100)},
      {"7u", true, std::chrono::microseconds(7)},
      {"12345678n", true, nanoseconds(12345678)},
      {"0S", true, nanoseconds(0)},
      {"99999999H", true, nanoseconds::max()},
      {"", false, {}},
      {"S", false, {}},
      {"10", false, {}},
      {"123456789S", false, {}},
      {"10s", false, {}},
      {"-1S", false, {}},
      {" 1S", false, {}},
      {"1.5S", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    absl::StatusOr<nanoseconds> got = ParseGrpcTimeout(c.value);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace vornal::grpc
