#ifndef VORNAL_TESTS_REST_SCRIPTED_METRICS_DAO_H_
#define VORNAL_TESTS_REST_SCRIPTED_METRICS_DAO_H_

// A decorator over a real metrics store for the stream tests: it records every range query
// (query text and scope label) and, by script, delays queries, fails them, or answers in
// place of the store (forms the real store never gives, such as series without samples).

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "cmd/api/storage/dao/metrics_dao.h"

namespace vornal::resttest {

class ScriptedMetricsDAO : public dao::MetricsDAO {
 public:
  struct RangeCall {
    std::string query;
    std::string start;
    std::string end;
    std::string step;
    std::string label_name;
    std::string label_value;
  };
  // Given a call, an answer in place of the store's, or nullopt to ask the store.
  using Override = std::function<std::optional<absl::StatusOr<dao::QueryValue>>(const RangeCall&)>;

  explicit ScriptedMetricsDAO(dao::MetricsDAO& inner) : inner_(inner) {}

  void SetOverride(Override answer);
  void SetDelay(absl::Duration delay);
  // Forgets the script and the recorded calls.
  void Reset();
  std::vector<RangeCall> Calls();
  // The calls whose scope label value is `value`.
  std::vector<RangeCall> CallsScopedTo(const std::string& value);

  absl::Status Create(const grpc::CallContext& ctx, const agent::v1::MetricFamily& family) override;
  absl::Status CreateMultiple(const grpc::CallContext& ctx,
                              const std::vector<agent::v1::MetricFamily>& families) override;
  absl::StatusOr<std::vector<std::string>> LabelNames(const grpc::CallContext& ctx,
                                                      const std::vector<std::string>& matches,
                                                      const std::string& start_time,
                                                      const std::string& end_time) override;
  absl::StatusOr<std::vector<std::string>> LabelValues(const grpc::CallContext& ctx,
                                                       const std::string& label,
                                                       const std::vector<std::string>& matches,
                                                       const std::string& start_time,
                                                       const std::string& end_time) override;
  absl::StatusOr<dao::QueryValue> Query(const grpc::CallContext& ctx, const std::string& query,
                                        const std::string& time, const std::string& label_name,
                                        const std::string& label_value) override;
  absl::StatusOr<dao::QueryValue> QueryRange(const grpc::CallContext& ctx, const std::string& query,
                                             const std::string& start_time,
                                             const std::string& end_time, const std::string& step,
                                             const std::string& label_name,
                                             const std::string& label_value) override;
  absl::StatusOr<std::vector<dao::LabelSet>> Series(const grpc::CallContext& ctx,
                                                    const std::vector<std::string>& matches,
                                                    const std::string& start_time,
                                                    const std::string& end_time,
                                                    const std::string& label_name,
                                                    const std::string& label_value) override;

 private:
  dao::MetricsDAO& inner_;
  std::mutex mutex_;
  Override override_;
  absl::Duration delay_ = absl::ZeroDuration();
  std::vector<RangeCall> calls_;
};

}  // namespace vornal::resttest

#endif  // VORNAL_TESTS_REST_SCRIPTED_METRICS_DAO_H_
