#ifndef VORNAL_CMD_API_STORAGE_METRICS_BOUNDED_METRICS_DAO_H_
#define VORNAL_CMD_API_STORAGE_METRICS_BOUNDED_METRICS_DAO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "cmd/api/storage/dao/metrics_dao.h"
#include "internal/sched/condition.h"

namespace vornal::metrics {

// What one user may ask of the metrics store (see BoundedMetricsDAO).
struct MetricsBounds {
  // Queries (instant, range, series, labels) of one user running at once in this process.
  size_t queries_per_user = 4;
  // Points of one series that a range query may ask for: (end - start) / step. VictoriaMetrics
  // refuses past its own 30,000 (-search.maxPointsPerTimeseries); checked here first, so that
  // the store is not asked at all.
  uint64_t max_points = 30000;
  // Series of one metrics report (the metrics of its families together). The default admits
  // every report a 4 MiB message can carry (an empty series takes two bytes).
  size_t max_series_per_report = size_t{2} << 20;
  // Series one user's agents may report a second in this process, on average; reports may
  // come in bursts of ten seconds' worth. 0: no bound. The default is twice one owner's fleet
  // at the deployment's sizing (10,000 agents, 500 series each every 10 s), so that a fleet
  // alone is never refused: sharing the store between users is the fair share's task.
  uint64_t series_per_user_per_sec = 1000000;
  // The largest answer the store's client takes for a query, for the refusal's text (the
  // client holds the bound itself).
  size_t max_answer_mib = 16;
};

// The metrics store as one user's traffic cannot take it from the others: each user's queries
// run at most `queries_per_user` at once in this process (the others wait their turn, parked on
// a fiber, holding no thread), and a range query asking for more than `max_points` points per
// series is refused before it reaches the store (InvalidArgument, with the text the Prometheus
// API gives for it, for the log: callers answer it as any store failure).
// The user is the query's scope value (the caller whose series it reads); unscoped queries are
// not the users' and run unbounded. The size of an answer is bounded by the store's own client
// (its largest answer body); a query whose answer is past it fails with ResourceExhausted and
// a text that says so.
//
// Reports (CreateMultiple) are bounded per caller (the identity the call carries): a report of
// more than `max_series_per_report` series, or past the caller's `series_per_user_per_sec`, is
// refused with ResourceExhausted and a text that says which, and nothing of it is written.
//
// Thread-safety: as the wrapped store; any number of calls at once. Owns the wrapped store.
class BoundedMetricsDAO : public dao::MetricsDAO {
 public:
  BoundedMetricsDAO(std::unique_ptr<dao::MetricsDAO> store, MetricsBounds bounds);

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

  // The points per series that a range query from `start` to `end` in `step` asks for, at
  // `now`; nullopt when one of them is not in a form this reads (the store then judges it).
  // Times are Unix seconds, RFC 3339, "now" or "now" less a duration ("-1h"); steps are seconds
  // or a duration ("15s", "1h30m"); an empty end is now, an empty step the store's 5 minutes.
  static std::optional<double> PointsOf(const std::string& start, const std::string& end,
                                        const std::string& step, absl::Time now);

 private:
  // A user's hold on one of their query places; given back when destroyed.
  class Turn {
   public:
    Turn(BoundedMetricsDAO* owner, std::string user) : owner_(owner), user_(std::move(user)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    BoundedMetricsDAO* const owner_;  // null: no place taken
    const std::string user_;
  };
  // Waits for a place of `user` (none for an empty user).
  Turn WaitForTurn(const std::string& user);

  // The caller's share of the intake rate for `series` more; false when it has not that much.
  bool TakeIntake(const std::string& user, uint64_t series);

  const std::unique_ptr<dao::MetricsDAO> store_;
  const MetricsBounds bounds_;

  struct Bucket {
    double tokens = 0;
    absl::Time filled;
  };
  absl::Mutex intake_mu_;
  absl::flat_hash_map<std::string, Bucket> intake_ ABSL_GUARDED_BY(intake_mu_);
  // Apart from any other lock: a turn is waited for on a Condition, which takes a std::mutex.
  std::mutex mu_;
  sched::Condition turn_ended_;
  // Users with queries running, and how many.
  absl::flat_hash_map<std::string, size_t> running_ ABSL_GUARDED_BY(mu_);
};

}  // namespace vornal::metrics

#endif  // VORNAL_CMD_API_STORAGE_METRICS_BOUNDED_METRICS_DAO_H_
