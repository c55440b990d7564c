#include "cmd/api/storage/mongo/command_monitor.h"

#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <memory>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Exported(const prometheus::Registry& registry) {
  return prometheus::TextSerializer().Serialize(registry.Collect());
}

TEST(CommandMonitorTest, RecordsDurationsAndFailuresByInstanceAndCommand) {
  prometheus::Registry registry;
  absl::StatusOr<std::unique_ptr<CommandMonitor>> monitor =
      CommandMonitor::Create(registry, "fleet");
  ASSERT_TRUE(monitor.ok()) << monitor.status();
  (*monitor)->RecordSuccess("find", 0.002);
  (*monitor)->RecordSuccess("find", 0.02);
  (*monitor)->RecordFailure("insert", 0.0005);

  const std::string text = Exported(registry);
  EXPECT_THAT(text, HasSubstr("# HELP mongo_commands Histogram of MongoDB commands"));
  EXPECT_THAT(text, HasSubstr("# TYPE mongo_commands histogram"));
  EXPECT_THAT(text, HasSubstr("# HELP mongo_command_errors Number of MongoDB commands that "
                              "have failed"));
  EXPECT_THAT(text, HasSubstr("mongo_commands_count{command=\"find\",instance=\"fleet\"} 2"));
  EXPECT_THAT(
      text, HasSubstr("mongo_commands_bucket{command=\"find\",instance=\"fleet\",le=\"0.001\"} 0"));
  EXPECT_THAT(
      text, HasSubstr("mongo_commands_bucket{command=\"find\",instance=\"fleet\",le=\"0.005\"} 1"));
  EXPECT_THAT(
      text, HasSubstr("mongo_commands_bucket{command=\"find\",instance=\"fleet\",le=\"0.01\"} 1"));
  EXPECT_THAT(
      text, HasSubstr("mongo_commands_bucket{command=\"find\",instance=\"fleet\",le=\"+Inf\"} 2"));
  EXPECT_THAT(text, Not(HasSubstr("le=\"0.025\"")));
  EXPECT_THAT(text, HasSubstr("mongo_commands_count{command=\"insert\",instance=\"fleet\"} 1"));
  EXPECT_THAT(text, HasSubstr("mongo_command_errors{command=\"insert\",instance=\"fleet\"} 1"));
  EXPECT_THAT(text, Not(HasSubstr("mongo_command_errors{command=\"find\"")));
}

TEST(CommandMonitorTest, SharesInstrumentsAlreadyRegistered) {
  prometheus::Registry registry;
  auto first = CommandMonitor::Create(registry, "fleet");
  auto second = CommandMonitor::Create(registry, "fleet");
  ASSERT_TRUE(first.ok() && second.ok());
  (*first)->RecordFailure("find", 0.1);
  (*second)->RecordFailure("find", 0.1);
  EXPECT_THAT(Exported(registry),
              HasSubstr("mongo_command_errors{command=\"find\",instance=\"fleet\"} 2"));
}

TEST(CommandMonitorTest, RefusesAClashingRegistration) {
  prometheus::Registry registry;
  prometheus::BuildCounter().Name("mongo_commands").Help("other").Register(registry);
  EXPECT_EQ(CommandMonitor::Create(registry, "fleet").status().code(),
            absl::StatusCode::kFailedPrecondition);
}

}  // namespace
}  // namespace vornal::mongo
