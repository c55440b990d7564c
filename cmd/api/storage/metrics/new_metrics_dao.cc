#include "cmd/api/storage/metrics/new_metrics_dao.h"

#include "absl/status/statusor.h"
#include "cmd/api/storage/influx/new_influx_metrics_dao.h"
#include "cmd/api/storage/victoria/new_victoria_metrics_dao.h"
#include "pkg/httpclient/url.h"
#include "pkg/log/log.h"

namespace vornal::metrics {

std::unique_ptr<dao::MetricsDAO> NewMetricsDAO(std::string_view metrics_store_url) {
  if (metrics_store_url.empty()) {
    log::Info("No metrics store is defined; metrics storage services will be unavailable");
    return nullptr;
  }
  const absl::StatusOr<httpclient::Url> url = httpclient::Url::Parse(metrics_store_url);
  if (!url.ok()) log::Fatal("Failed parsing metrics store URL", {{"error", url.status()}});
  if (url->scheme() == "victoriametrics") return victoria::NewVictoriaMetricsDAO(*url);
  if (url->scheme() == "influx") return influx::NewInfluxMetricsDAO(*url);
  log::Fatalf("Unsupported metrics store url scheme: %s", url->scheme());
}

}  // namespace vornal::metrics
