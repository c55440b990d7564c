#ifndef VORNAL_CMD_API_STORAGE_DAO_METRICS_DAO_H_
#define VORNAL_CMD_API_STORAGE_DAO_METRICS_DAO_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/query_value.h"

namespace vornal::agent::v1 {
class MetricFamily;
}  // namespace vornal::agent::v1

namespace vornal::grpc {
class CallContext;
}  // namespace vornal::grpc

namespace vornal::dao {

// The storage contract of agent metrics: writes metric families and answers PromQL
// queries and series, label-name and label-value listings. Absent when no metrics store is
// configured.
//
// Every operation takes the caller's context first; times are texts in the forms of the
// Prometheus HTTP query API (Unix seconds or RFC 3339, and relative forms such as "-30s"
// where a start is asked for), the empty text meaning "not given". The reads are
// restricted only by what the caller passes: callers scope every read to one user with the
// label arguments or the selectors. An implementation that offers only writing answers
// ErrUnsupportedOperation() (store_errors.h) to the rest; other failures are its own
// errors.
//
// Thread-safety: implementations are shared by all tasks and may be called concurrently.
class MetricsDAO {
 public:
  virtual ~MetricsDAO() = default;

  // Writes one metric family. The caller's family is not changed.
  virtual absl::Status Create(const grpc::CallContext& ctx,
                              const agent::v1::MetricFamily& family) = 0;

  // Writes a batch of families in one request.
  virtual absl::Status CreateMultiple(const grpc::CallContext& ctx,
                                      const std::vector<agent::v1::MetricFamily>& families) = 0;

  // The label names within the time range, of the series that match any of `matches`
  // (every series when it is empty).
  virtual absl::StatusOr<std::vector<std::string>> LabelNames(
      const grpc::CallContext& ctx, const std::vector<std::string>& matches,
      const std::string& start_time, const std::string& end_time) = 0;

  // The values of `label` within the time range, of the series that match any of
  // `matches` (every series when it is empty).
  virtual absl::StatusOr<std::vector<std::string>> LabelValues(
      const grpc::CallContext& ctx, const std::string& label,
      const std::vector<std::string>& matches, const std::string& start_time,
      const std::string& end_time) = 0;

  // Evaluates `query` at `time` (now when empty). When `label_name` is not empty, every
  // series the query reads is first restricted to those whose label `label_name` equals
  // `label_value`. Any result other than a scalar, vector or matrix fails with "Received
  // unexpected type: <type>".
  virtual absl::StatusOr<QueryValue> Query(const grpc::CallContext& ctx, const std::string& query,
                                           const std::string& time, const std::string& label_name,
                                           const std::string& label_value) = 0;

  // The same over the range from `start_time` to `end_time` in steps of `step`.
  virtual absl::StatusOr<QueryValue> QueryRange(
      const grpc::CallContext& ctx, const std::string& query, const std::string& start_time,
      const std::string& end_time, const std::string& step, const std::string& label_name,
      const std::string& label_value) = 0;

  // The label sets of the series that match any of `matches` within the time range. When
  // `label_name` is not empty, every selector is first restricted to the series whose label
  // `label_name` equals `label_value`.
  virtual absl::StatusOr<std::vector<LabelSet>> Series(const grpc::CallContext& ctx,
                                                       const std::vector<std::string>& matches,
                                                       const std::string& start_time,
                                                       const std::string& end_time,
                                                       const std::string& label_name,
                                                       const std::string& label_value) = 0;
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_METRICS_DAO_H_
