/*
 * Table-driven checks of Point's encoding. Each case holds a callable that builds its point, and
 * the loop below the table encodes it under a trace with the case's name. The first test compares
 * whole lines; the second expects a refusal and looks for a telling part of its message.
 */
#include "cmd/api/storage/influx/point.h"

#include <cmath>
#include <functional>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::influx {
namespace {

TEST(PointTest, EncodesLineProtocol) {
  struct Case {
    const char* name;
    std::function<Point()> make;
    const char* want;
  };
  const Case kCases[] = {
      {"tags in key order, millisecond time",
       [] {
         // The tags are set out of key order on purpose: "instance" has to come out before
         // "vornal_deviceId".
         Point p("node_load1", 1500);
         p.SetTag("vornal_deviceId", "dev1");
         p.SetTag("instance", "pi");
         p.SetValue(0.25);
         return p;
       },
       "node_load1,instance=pi,vornal_deviceId=dev1 value=0.25 1500"},
      {"no tags, epoch, large value",
       [] {
         Point p("up", 0);
         // The 'g' format switches to an exponent here, so the expected text is "1e+06" and not
         // "1000000".
         p.SetValue(1e6);
         return p;
       },
       "up value=1e+06 0"},
      {"a tag set twice keeps the later value",
       [] {
         Point p("m", 1);
         p.SetTag("a", "1");
         p.SetTag("a", "2");
         p.SetValue(-3);
         return p;
       },
       "m,a=2 value=-3 1"},
      {"special characters escaped",
       [] {
         // The measurement and the tag both end in a single backslash, which must come out doubled
         // so that the comma, equals sign or space after it still separates.
         Point p("my meas,ure\\", 2);
         p.SetTag("k=e y", "v,a=l ue\\");
         p.SetValue(1);
         return p;
       },
       "my\\ meas\\,ure\\\\,k\\=e\\ y=v\\,a\\=l\\ ue\\\\ value=1 2"},
      {"line breaks cannot start a line",
       [] {
         Point p("m\nx", 3);
         // Both characters of the line break are replaced, each by a backslash and a letter, so
         // the result has no real line break.
         p.SetTag("t", "a\r\nb");
         p.SetValue(1);
         return p;
       },
       "m\\nx,t=a\\r\\nb value=1 3"},
      {"empty tag values and keys are left out",
       [] {
         // Of the three tags only "z" has both a key and a value. The negative time, before the
         // epoch, is written as it stands.
         Point p("m", -5);
         p.SetTag("empty", "");
         p.SetTag("", "v");
         p.SetTag("z", "1");
         p.SetValue(2);
         return p;
       },
       "m,z=1 value=2 -5"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const absl::StatusOr<std::string> line = c.make().LineProtocol();
    ASSERT_TRUE(line.ok()) << line.status();
    EXPECT_EQ(*line, c.want);
  }
}

TEST(PointTest, RefusesWhatLineProtocolCannotCarry) {
  struct Case {
    const char* name;
    std::function<Point()> make;
    const char* error;
  };
  const Case kCases[] = {
      {"no field", [] { return Point("summary_family", 1); }, "has no field"},
      {"no measurement",
       [] {
         Point p("", 1);
         p.SetValue(1);
         return p;
       },
       "without a measurement"},
      {"not a number",
       [] {
         Point p("m", 1);
         // A field is set here, so the point passes the missing-field check and is refused by the
         // finite check, whose message carries the formatted value.
         p.SetValue(std::nan(""));
         return p;
       },
       "NaN"},
      {"infinite",
       [] {
         Point p("m", 1);
         p.SetValue(-HUGE_VAL);
         return p;
       },
       "-Inf"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const absl::StatusOr<std::string> line = c.make().LineProtocol();
    EXPECT_EQ(line.status().code(), absl::StatusCode::kInvalidArgument);
    // A substring is enough, since the full message also holds the measurement's name.
    EXPECT_THAT(line.status().message(), ::testing::HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace vornal::influx
