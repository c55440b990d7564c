#ifndef VORNAL_CMD_API_STORAGE_INFLUX_INFLUX_METRICS_DAO_H_
#define VORNAL_CMD_API_STORAGE_INFLUX_INFLUX_METRICS_DAO_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/metrics_dao.h"
#include "cmd/api/storage/influx/influx_client.h"

namespace vornal::influx {

// The metrics store over an InfluxDB 2 server. It writes single metric families, one point
// per metric and one blocking request per point, into the bucket named by the device
// identifier (label "vornal_deviceId") of the family's first metric; buckets are never
// created. Every other operation, batches included, answers ErrUnsupportedOperation().
//
// The caller's context is not used; writes run for the process, as the store does.
//
// Thread-safety: shared by all tasks; it keeps no mutable state.
class InfluxMetricsDAO : public dao::MetricsDAO {
 public:
  // `org` is the InfluxDB organisation every point goes to.
  InfluxMetricsDAO(std::unique_ptr<InfluxClient> client, std::string org);

  // Metrics are written in order; the first refused point ends the call with its error
  // (logged "Failed writing point"), the points before it stay written. Counter, gauge and
  // untyped values become the field "value"; summaries and histograms have no field and
  // are refused.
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
  const std::unique_ptr<InfluxClient> client_;
  const std::string org_;
};

}  // namespace vornal::influx

#endif  // VORNAL_CMD_API_STORAGE_INFLUX_INFLUX_METRICS_DAO_H_
