/*
 * Compares the rendered text byte for byte with expected output and counts the error lines logged
 * on the way. Families are written as protobuf text format, parsed by Family and passed through
 * Render, which builds the pointer list the renderer takes. Special floating-point values and null
 * list entries have tests of their own, because they are set up in code.
 */
#include "pkg/prometheus/metric_text.h"

#include <limits>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"

namespace vornal::prometheus {
namespace {

using agent::v1::MetricFamily;

// A parse failure is reported with the offending text but does not stop the test; the family is
// still returned.
MetricFamily Family(const std::string& text) {
  MetricFamily family;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &family)) << text;
  return family;
}

// The pointers refer to the elements of `families`, so the loop must iterate by reference; they
// are used only during this call.
std::string Render(const std::vector<MetricFamily>& families) {
  std::vector<const MetricFamily*> pointers;
  for (const MetricFamily& family : families) pointers.push_back(&family);
  return MetricFamiliesToString(pointers);
}

TEST(MetricTextTest, Golden) {
  struct Case {
    const char* name;
    std::vector<MetricFamily> families;
    std::string want;
    int error_lines;
  };
  // The number rows fix where the exponent form begins: 123456 stays plain, 1234567 becomes
  // 1.234567e+06, and 0.00001 becomes 1e-05. The counter row sets a timestamp of 5 that must not
  // show up in the text. Error counts follow the dropped or unwritable parts: two summary metrics
  // log two lines, and two bad label names log two while the metric itself is still written.
  const Case cases[] = {
      {"no families", {}, "", 0},
      {"no metrics: HELP only", {Family(R"(name: "up" help: "Up")")}, "# HELP up Up\n", 0},
      {"empty help keeps the blank",
       {Family(R"(name: "node_load1" field_type: GAUGE
                  metrics { labels { name: "instance" value: "pi1" } gauge { value: 0.25 } })")},
       "# HELP node_load1 \n# TYPE node_load1 gauge\nnode_load1{instance=\"pi1\"} 0.25\n",
       0},
      {"counter with two metrics and no labels",
       {Family(R"(name: "c_total" help: "h" field_type: COUNTER
                  metrics { timestamp_ms: 5 counter { value: 1000000 } }
                  metrics { labels { name: "a" value: "x" } labels { name: "b" value: "y" }
                            counter { value: 0.00001 } })")},
       "# HELP c_total h\n# TYPE c_total counter\nc_total{} 1e+06\nc_total{a=\"x\",b=\"y\"} "
       "1e-05\n",
       0},
      {"numbers",
       {Family(R"(name: "g" field_type: GAUGE
                  metrics { gauge { value: 123456 } } metrics { gauge { value: 1234567 } }
                  metrics { gauge { value: -0.5 } })")},
       "# HELP g \n# TYPE g gauge\ng{} 123456\ng{} 1.234567e+06\ng{} -0.5\n",
       0},
      {"escaping",
       {Family(R"(name: "e" help: "a\\b\nc \"q\"" field_type: GAUGE
                  metrics { labels { name: "path" value: "C:\\x \"y\"\nz" } gauge { value: 1 } })")},
       "# HELP e a\\\\b\\nc \"q\"\n# TYPE e gauge\ne{path=\"C:\\\\x \\\"y\\\"\\nz\"} 1\n",
       0},
      {"other types get an empty value and an error line per metric",
       {Family(R"(name: "s" field_type: SUMMARY metrics { summary { sample_count: 1 } }
                  metrics { summary {} })")},
       "# HELP s \n# TYPE s summary\ns{} \ns{} \n",
       2},
      {"type outside the enumeration",
       {Family(R"(name: "u" field_type: 9 metrics { })")},
       "# HELP u \n# TYPE u 9\nu{} \n",
       1},
      {"invalid family name dropped",
       {Family(
            R"(name: "bad name{x=\"1\"} 2\nevil" field_type: GAUGE metrics { gauge { value: 1 } })"),
        Family(R"(name: "ok:sub" field_type: GAUGE metrics { gauge { value: 2 } })")},
       "# HELP ok:sub \n# TYPE ok:sub gauge\nok:sub{} 2\n",
       1},
      {"invalid label name dropped",
       {Family(R"(name: "l" field_type: GAUGE
                  metrics { labels { name: "a\"} 1\n" value: "x" } labels { name: "ok" value: "y" }
                            labels { name: "1x" value: "z" } gauge { value: 3 } })")},
       "# HELP l \n# TYPE l gauge\nl{ok=\"y\"} 3\n",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew before each rendering, so the count covers this case alone.
    log::CapturedLog captured;
    EXPECT_EQ(Render(c.families), c.want);
    EXPECT_EQ(static_cast<int>(captured.Lines().size()), c.error_lines);
    for (const std::string& line : captured.Lines()) {
      EXPECT_NE(line.find("level=error"), std::string::npos) << line;
    }
  }
}

TEST(MetricTextTest, NotANumberAndInfinities) {
  MetricFamily family = Family(R"(name: "n" field_type: GAUGE)");
  // Each value becomes one metric of the same family, so one expected text covers all three
  // spellings, including the explicit plus sign of +Inf.
  for (double value :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    family.add_metrics()->mutable_gauge()->set_value(value);
  }
  EXPECT_EQ(Render({family}), "# HELP n \n# TYPE n gauge\nn{} NaN\nn{} +Inf\nn{} -Inf\n");
}

// The rendered text is ignored here; only the log matters. The message carries the full name of
// the enum, not the value HISTOGRAM.
TEST(MetricTextTest, SummaryErrorNamesTheTypeField) {
  log::CapturedLog captured;
  Render({Family(R"(name: "h" field_type: HISTOGRAM metrics { })")});
  EXPECT_TRUE(
      captured.Contains("No value writer for metric family field type vornal.agent.v1.MetricType"));
}

TEST(MetricTextTest, NullEntriesAreSkipped) {
  const MetricFamily family = Family(R"(name: "x")");
  // Nulls on both sides of the real entry show that skipping one neither ends the loop nor leaves
  // an empty line.
  const std::vector<const MetricFamily*> families = {nullptr, &family, nullptr};
  EXPECT_EQ(MetricFamiliesToString(families), "# HELP x \n");
}

}  // namespace
}  // namespace vornal::prometheus
