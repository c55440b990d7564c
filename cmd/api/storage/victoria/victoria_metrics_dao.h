#ifndef VORNAL_CMD_API_STORAGE_VICTORIA_VICTORIA_METRICS_DAO_H_
#define VORNAL_CMD_API_STORAGE_VICTORIA_VICTORIA_METRICS_DAO_H_

#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "cmd/api/storage/dao/metrics_dao.h"
#include "nlohmann/json_fwd.hpp"
#include "pkg/httpclient/client.h"
#include "pkg/httpclient/form_values.h"
#include "pkg/httpclient/url.h"

namespace vornal::victoria {

// The metrics store over the HTTP API of a VictoriaMetrics server: writes metric families
// as Prometheus text to the import path, and answers the Prometheus-style queries
// (instant and range queries, series, label names, label values). Every operation is one
// HTTP request; nothing is retried. Failures are logged and answered as Unknown errors
// with the texts the callers show (transport failures keep the client's own status).
//
// The caller's context is not used: a request is not cancelled with its caller, it ends
// with its own time limit.
//
// Thread-safety: shared by all tasks; it keeps no mutable state of its own and its HTTP
// client serves concurrent requests.
class VictoriaMetricsDAO : public dao::MetricsDAO {
 public:
  // Time limits of the store's requests.
  static constexpr absl::Duration kConnectTimeout = absl::Seconds(10);
  static constexpr absl::Duration kRequestTimeout = absl::Seconds(60);

  // `import_url` is the server's import address (path "/api/v1/import/prometheus"). Its
  // user information, when present, is sent as HTTP Basic credentials with every request,
  // and its query parameters go with every request, ahead of the operation's own.
  explicit VictoriaMetricsDAO(const httpclient::Url& import_url);
  VictoriaMetricsDAO(const httpclient::Url& import_url, httpclient::ClientOptions options);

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
  // The log and error texts of one query operation.
  struct Texts {
    const char* transport;  // logged with the transport error
    const char* status;     // followed by ": " and the status line
    const char* decoding;   // logged with the decoding error
  };

  absl::Status Write(const std::vector<const agent::v1::MetricFamily*>& families);
  // Posts a query request to `path` with the URL parameters `params` and the form `form`;
  // answers the "data" member of the answer. Failures are logged with `texts`.
  absl::StatusOr<nlohmann::json> PostQuery(const std::string& path,
                                           const httpclient::FormValues& params,
                                           const httpclient::FormValues& form,
                                           const Texts& texts) const;
  absl::StatusOr<dao::QueryValue> DecodeQueryAnswer(const nlohmann::json& data,
                                                    const Texts& texts) const;
  httpclient::Request MakeRequest(const std::string& path,
                                  const httpclient::FormValues& params) const;

  // The import address without user information; queries replace its path.
  const httpclient::Url url_;
  const std::optional<httpclient::BasicCredentials> credentials_;
  const httpclient::Client client_;
};

}  // namespace vornal::victoria

#endif  // VORNAL_CMD_API_STORAGE_VICTORIA_VICTORIA_METRICS_DAO_H_
