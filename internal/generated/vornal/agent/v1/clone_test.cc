#include "internal/generated/vornal/agent/v1/clone.h"

#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"

namespace vornal::agent::v1 {
namespace {

using ::google::protobuf::util::MessageDifferencer;

MetricFamily Family(const std::string& name) {
  MetricFamily family;
  family.set_name(name);
  family.set_help("help of " + name);
  family.set_field_type(GAUGE);
  Metric* metric = family.add_metrics();
  metric->set_timestamp_ms(1700000000000);
  MetricLabelPair* label = metric->add_labels();
  label->set_name("device");
  label->set_value("d1");
  metric->mutable_gauge()->set_value(1.5);
  return family;
}

TEST(CloneTest, CopiesEveryFamilyInOrderSharingNothing) {
  EXPECT_TRUE(CloneMetricFamilies({}).empty());

  const MetricFamily a = Family("a"), b = Family("b"), c = Family("c");
  const std::vector<const MetricFamily*> source = {&a, &b, &c};
  std::vector<std::unique_ptr<MetricFamily>> copies = CloneMetricFamilies(source);
  ASSERT_EQ(copies.size(), 3u);
  for (size_t i = 0; i < copies.size(); ++i) {
    ASSERT_NE(copies[i], nullptr);
    EXPECT_NE(copies[i].get(), source[i]);
    EXPECT_TRUE(MessageDifferencer::Equals(*copies[i], *source[i]));
  }
  MetricLabelPair* added = copies[1]->mutable_metrics(0)->add_labels();
  added->set_name("site");
  EXPECT_EQ(b.metrics(0).labels_size(), 1);
}

TEST(CloneTest, AbsentStaysAbsent) {
  EXPECT_EQ(Clone(static_cast<const Metric*>(nullptr)), nullptr);
  EXPECT_EQ(Clone(static_cast<const MetricFamily*>(nullptr)), nullptr);
  EXPECT_EQ(Clone(static_cast<const MetricLabelPair*>(nullptr)), nullptr);

  const MetricFamily a = Family("a");
  const std::vector<const MetricFamily*> source = {&a, nullptr, &a};
  std::vector<std::unique_ptr<MetricFamily>> copies = CloneMetricFamilies(source);
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_NE(copies[0], nullptr);
  EXPECT_EQ(copies[1], nullptr);
  EXPECT_NE(copies[2], nullptr);
}

TEST(CloneTest, KeepsTheOneOfChoiceUnknownFieldsAndUnknownEnumNumbers) {
  Metric none;
  EXPECT_EQ(Clone(&none)->metric_case(), Metric::METRIC_NOT_SET);
  Metric empty_gauge;
  empty_gauge.mutable_gauge();
  EXPECT_EQ(Clone(&empty_gauge)->metric_case(), Metric::kGauge);

  // Field 99 (varint 5) is unknown to the schema; field 3 carries the type number 7.
  MetricFamily decoded;
  const std::string wire = std::string("\x0a\x01x\x18\x07\x98\x06\x05", 8);
  ASSERT_TRUE(decoded.ParseFromString(wire));
  std::unique_ptr<MetricFamily> copy = Clone(&decoded);
  EXPECT_EQ(copy->field_type(), 7);
  EXPECT_EQ(copy->SerializeAsString(), wire);

  MetricLabelPair label;
  label.set_name("n");
  label.set_value("v");
  EXPECT_TRUE(MessageDifferencer::Equals(*Clone(&label), label));
}

}  // namespace
}  // namespace vornal::agent::v1
