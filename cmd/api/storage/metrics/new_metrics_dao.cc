#include "cmd/api/storage/metrics/new_metrics_dao.h"

#include <algorithm>
#include <utility>

#include "absl/status/statusor.h"
#include "cmd/api/settings/settings.h"
#include "cmd/api/storage/influx/new_influx_metrics_dao.h"
#include "cmd/api/storage/metrics/bounded_metrics_dao.h"
#include "cmd/api/storage/victoria/new_victoria_metrics_dao.h"
#include "pkg/httpclient/url.h"
#include "pkg/log/log.h"

namespace vornal::metrics {

namespace {

std::unique_ptr<dao::MetricsDAO> NewStore(std::string_view metrics_store_url,
                                          size_t max_answer_bytes) {
  if (metrics_store_url.empty()) {
    log::Info("No metrics store is defined; metrics storage services will be unavailable");
    return nullptr;
  }
  const absl::StatusOr<httpclient::Url> url = httpclient::Url::Parse(metrics_store_url);
  if (!url.ok()) log::Fatal("Failed parsing metrics store URL", {{"error", url.status()}});
  if (url->scheme() == "victoriametrics") {
    return victoria::NewVictoriaMetricsDAO(*url, max_answer_bytes);
  }
  if (url->scheme() == "influx") return influx::NewInfluxMetricsDAO(*url);
  log::Fatalf("Unsupported metrics store url scheme: %s", url->scheme());
}

}  // namespace

std::unique_ptr<dao::MetricsDAO> NewMetricsDAO(std::string_view metrics_store_url) {
  return NewStore(metrics_store_url, size_t{64} << 20);
}

std::unique_ptr<dao::MetricsDAO> NewBoundedMetricsDAO(std::string_view metrics_store_url) {
  MetricsBounds bounds{
      .queries_per_user = settings::GetUint16("metrics-queries-per-user"),
      .max_points = settings::GetUint32("metrics-max-points"),
      .max_series_per_report = settings::GetUint32("metrics-max-series-per-report"),
      .series_per_user_per_sec = settings::GetUint32("metrics-series-per-user-per-sec"),
      .max_answer_mib = settings::GetUint16("metrics-max-answer-mib"),
  };
  bounds.max_answer_mib = std::max<size_t>(1, bounds.max_answer_mib);
  // The InfluxDB client keeps its own bound; the refusal must name the one that holds.
  if (metrics_store_url.starts_with("influx://")) bounds.max_answer_mib = 64;
  std::unique_ptr<dao::MetricsDAO> store = NewStore(metrics_store_url, bounds.max_answer_mib << 20);
  if (store == nullptr) return nullptr;
  return std::make_unique<BoundedMetricsDAO>(std::move(store), bounds);
}

}  // namespace vornal::metrics
