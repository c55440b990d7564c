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
#include "internal/budget/fair_share.h"
#include "internal/sched/condition.h"

namespace vornal::metrics {

// What the users may ask of the metrics store (see BoundedMetricsDAO).
struct MetricsBounds {
  // Queries (instant, range, series) running at once in this process, of every caller: shared
  // between them by the fair share. 0: 8 a core, 32 to 128, as many as the threads of the
  // metrics loads' parts, and well within the outbound connections of the process.
  size_t query_slots = 0;
  // Queries of one user running at once in this process, a further cap within the user's fair
  // share of `query_slots`. 0: none.
  size_t queries_per_user = 0;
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

// The metrics store as one user's traffic cannot take it from the others: the queries of the
// process run on `query_slots` at once, shared between the users by the fair share of
// internal/budget/budgets.h (a user alone may run on all but the reserve, users together each
// up to their fair part, a newcomer at once from the reserve; the others wait their turn,
// parked on a fiber, holding no thread, until the call's deadline, then DeadlineExceeded, or
// until the call is cancelled), and a range query asking for more than `max_points` points per
// series is refused before it reaches the store (InvalidArgument, with the text the Prometheus
// API gives for it, for the log: callers answer it as any store failure).
// The holder is the account of the query's scope value (the caller whose series it reads);
// unscoped queries are the server's own work. The size of an answer is bounded by the store's own
// client (its largest answer body); a query whose answer is past it fails with ResourceExhausted
// and a text that says so.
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
  // A query's slot, and its place under its user's cap; given back when destroyed.
  class Turn {
   public:
    Turn(BoundedMetricsDAO* capped, std::string user, budget::FairLease slot)
        : capped_(capped), user_(std::move(user)), slot_(std::move(slot)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    BoundedMetricsDAO* const capped_;  // null: no place under the cap taken
    const std::string user_;
    budget::FairLease slot_;
  };
  // Waits for a slot for the queries of `user` (empty: the server's own) until the call's
  // deadline, into `turn`; DeadlineExceeded past it, the call's own status once it is cancelled.
  absl::Status WaitForTurn(const grpc::CallContext& ctx, const std::string& user,
                           std::optional<Turn>& turn);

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
  budget::FairShare slots_;
  // Apart from any other lock: a place under the cap is waited for on a Condition, which takes
  // a std::mutex.
  std::mutex mu_;
  sched::Condition turn_ended_;
  // Users with queries running under the cap, and how many.
  absl::flat_hash_map<std::string, size_t> running_ ABSL_GUARDED_BY(mu_);
};

}  // namespace vornal::metrics

#endif  // VORNAL_CMD_API_STORAGE_METRICS_BOUNDED_METRICS_DAO_H_
