#ifndef VORNAL_CMD_API_PROMETHEUSENDPOINT_PROMETHEUS_ENDPOINT_H_
#define VORNAL_CMD_API_PROMETHEUSENDPOINT_PROMETHEUS_ENDPOINT_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "cmd/api/restendpoint/authorization_middleware.h"
#include "cmd/api/restendpoint/query_answer.h"
#include "cmd/api/storage/dao/query_value.h"
#include "internal/grpc/call_context.h"
#include "internal/http/http_server.h"
#include "internal/http/router.h"
#include "pkg/log/logger.h"

namespace vornal::dao {
class MetricsDAO;
}  // namespace vornal::dao
namespace vornal::sched {
class WorkerPool;
}  // namespace vornal::sched

namespace vornal::prometheusendpoint {

// The query API of Prometheus (instant and range queries, series, label names and values) on
// listeners of its own, so that Prometheus clients and dashboards read a user's metrics with
// the user's credentials. Every answer is confined to the caller's own series. Nothing else
// of the process is reachable through these listeners.
//
// Ownership: borrows the metrics store and the worker pool, which must outlive it.
// Thread-safety: read-only after New; handlers run on any number of threads.
class PrometheusEndpoint {
 public:
  // Serves the routes behind `gate` (copied) on "prometheus-port" and, when "tls-crt" and
  // "tls-key" are both set, on "prometheus-tls-port" over TLS. `metrics_dao` is null when no
  // metrics store is configured. Failing to listen, or a TLS file that does not exist, ends
  // the process. `options` are the servers' limits; the plain server never speaks
  // cleartext HTTP/2.
  static std::unique_ptr<PrometheusEndpoint> New(const restendpoint::AuthorizationMiddleware& gate,
                                                 dao::MetricsDAO* metrics_dao,
                                                 sched::WorkerPool& pool,
                                                 http::HttpServer::Options options);
  ~PrometheusEndpoint();
  PrometheusEndpoint(const PrometheusEndpoint&) = delete;
  PrometheusEndpoint& operator=(const PrometheusEndpoint&) = delete;

  // Shuts the plain server (and with it its listener) down gracefully within `deadline`.
  // The TLS server is left serving.
  void Shutdown(absl::Time deadline);

  // The ports held (0: none).
  int Port() const { return port_; }
  int TlsPort() const { return tls_port_; }

 private:
  PrometheusEndpoint(const restendpoint::AuthorizationMiddleware& gate,
                     dao::MetricsDAO* metrics_dao);

  void registerRoutes();
  void listen(sched::WorkerPool& pool, const http::HttpServer::Options& options);

  void getQuery(http::Request& request, http::ResponseWriter& writer) const;
  void postQuery(http::Request& request, http::ResponseWriter& writer) const;
  void getQueryRange(http::Request& request, http::ResponseWriter& writer) const;
  void postQueryRange(http::Request& request, http::ResponseWriter& writer) const;
  void getSeries(http::Request& request, http::ResponseWriter& writer) const;
  void postSeries(http::Request& request, http::ResponseWriter& writer) const;
  void getLabelNames(http::Request& request, http::ResponseWriter& writer) const;
  void postLabelNames(http::Request& request, http::ResponseWriter& writer) const;
  void getLabelValues(http::Request& request, http::ResponseWriter& writer) const;
  void postLabelValues(http::Request& request, http::ResponseWriter& writer) const;

  void serveQuery(http::Request& request, http::ResponseWriter& writer,
                  const restendpoint::QueryParameters& params,
                  std::string_view missing_query) const;
  void serveQueryRange(http::Request& request, http::ResponseWriter& writer,
                       const restendpoint::QueryParameters& params, std::string_view missing_query,
                       bool require_all) const;
  void serveSeries(http::Request& request, http::ResponseWriter& writer,
                   const std::vector<std::string>& matches, const std::string& start,
                   const std::string& end, std::string_view failure) const;
  void serveLabelNames(http::Request& request, http::ResponseWriter& writer,
                       const restendpoint::QueryParameters& params, std::string_view failure) const;
  void serveLabelValues(http::Request& request, http::ResponseWriter& writer,
                        const restendpoint::QueryParameters& params,
                        std::string_view failure) const;

  // Answers 503 and returns false when no metrics store is configured.
  bool haveStore(http::ResponseWriter& writer) const;
  // The form of a POST; answers 500 and gives false when it does not parse.
  bool readForm(http::Request& request, http::ResponseWriter& writer,
                restendpoint::QueryParameters& params) const;
  void sendData(http::ResponseWriter& writer, std::string_view data_json) const;
  // The answer of a query or range query: its value as the data, or 500 for the store's
  // failure.
  void sendQueryValue(http::ResponseWriter& writer,
                      const absl::StatusOr<dao::QueryValue>& value) const;
  void sendError(http::ResponseWriter& writer, int status, std::string_view error_type,
                 std::string_view error) const;
  void sendInternalError(http::ResponseWriter& writer, std::string_view message,
                         const absl::Status& error) const;

  http::Handler bind(void (PrometheusEndpoint::*method)(http::Request&, http::ResponseWriter&)
                         const);

  const restendpoint::AuthorizationMiddleware gate_;
  // The label-value handlers behind the gate, for label names the router cannot match.
  http::Handler gated_get_label_values_;
  http::Handler gated_post_label_values_;
  dao::MetricsDAO* const metrics_dao_;
  // Store calls run under the endpoint's own context: a client that leaves does not cancel
  // the call it started.
  const grpc::CallContext store_context_;
  const log::Logger logger_;
  http::Router router_;
  std::unique_ptr<http::HttpServer> server_;
  std::unique_ptr<http::HttpServer> tls_server_;
  int port_ = 0;
  int tls_port_ = 0;
};

}  // namespace vornal::prometheusendpoint

#endif  // VORNAL_CMD_API_PROMETHEUSENDPOINT_PROMETHEUS_ENDPOINT_H_
