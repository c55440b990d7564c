#ifndef VORNAL_CMD_API_STORAGE_MONGO_COMMAND_MONITOR_H_
#define VORNAL_CMD_API_STORAGE_MONGO_COMMAND_MONITOR_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace prometheus {
class Counter;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace vornal::mongo {

// Feeds the finished commands of a client pool into two instruments of a Prometheus registry:
// the histogram "mongo_commands" (duration in seconds of every command, failed ones too) and
// the counter "mongo_command_errors" (failed commands), both labelled "instance" (the database
// name) and "command" (the command's name as the driver reports it: find, insert, ...).
//
// Instruments already in the registry under those names are shared, so two monitors on one
// registry feed the same series. The monitor must outlive the pool it is attached to.
//
// Thread-safety: Record* may be called from any thread.
class CommandMonitor {
 public:
  // The bucket bounds of the process's monitor, in seconds.
  static const std::vector<double>& DefaultBuckets();

  // FailedPrecondition when the registry holds instruments of these names that cannot be
  // shared (another kind or other constant labels).
  static absl::StatusOr<std::unique_ptr<CommandMonitor>> Create(
      prometheus::Registry& registry, std::string instance,
      std::vector<double> bucket_bounds = DefaultBuckets());

  CommandMonitor(const CommandMonitor&) = delete;
  CommandMonitor& operator=(const CommandMonitor&) = delete;

  void RecordSuccess(std::string_view command, double seconds);
  void RecordFailure(std::string_view command, double seconds);

  const std::string& instance() const { return instance_; }

 private:
  CommandMonitor(prometheus::Family<prometheus::Histogram>& commands,
                 prometheus::Family<prometheus::Counter>& errors, std::string instance,
                 std::vector<double> bucket_bounds);

  prometheus::Family<prometheus::Histogram>& commands_;
  prometheus::Family<prometheus::Counter>& errors_;
  const std::string instance_;
  const std::vector<double> bucket_bounds_;
};

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_COMMAND_MONITOR_H_
