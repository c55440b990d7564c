#include "cmd/api/storage/mongo/command_monitor.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <exception>
#include <utility>

#include "absl/strings/str_cat.h"

namespace vornal::mongo {

const std::vector<double>& CommandMonitor::DefaultBuckets() {
  static const std::vector<double> kBuckets = {0.001, 0.005, 0.01};
  return kBuckets;
}

absl::StatusOr<std::unique_ptr<CommandMonitor>> CommandMonitor::Create(
    prometheus::Registry& registry, std::string instance, std::vector<double> bucket_bounds) {
  // prometheus-cpp reports a clash of names by throwing; keep that inside.
  try {
    auto& commands = prometheus::BuildHistogram()
                         .Name("mongo_commands")
                         .Help("Histogram of MongoDB commands")
                         .Register(registry);
    auto& errors = prometheus::BuildCounter()
                       .Name("mongo_command_errors")
                       .Help("Number of MongoDB commands that have failed")
                       .Register(registry);
    return std::unique_ptr<CommandMonitor>(
        new CommandMonitor(commands, errors, std::move(instance), std::move(bucket_bounds)));
  } catch (const std::exception& e) {
    return absl::FailedPreconditionError(
        absl::StrCat("Failed registering the MongoDB command metrics: ", e.what()));
  }
}

CommandMonitor::CommandMonitor(prometheus::Family<prometheus::Histogram>& commands,
                               prometheus::Family<prometheus::Counter>& errors,
                               std::string instance, std::vector<double> bucket_bounds)
    : commands_(commands),
      errors_(errors),
      instance_(std::move(instance)),
      bucket_bounds_(std::move(bucket_bounds)) {}

void CommandMonitor::RecordSuccess(std::string_view command, double seconds) {
  commands_.Add({{"instance", instance_}, {"command", std::string(command)}}, bucket_bounds_)
      .Observe(seconds);
}

void CommandMonitor::RecordFailure(std::string_view command, double seconds) {
  const prometheus::Labels labels = {{"instance", instance_}, {"command", std::string(command)}};
  commands_.Add(labels, bucket_bounds_).Observe(seconds);
  errors_.Add(labels).Increment();
}

}  // namespace vornal::mongo
