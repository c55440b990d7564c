#include "cmd/api/storage/victoria/new_victoria_metrics_dao.h"

#include "pkg/httpclient/client.h"
#include "pkg/log/log.h"

namespace vornal::victoria {

httpclient::Url ImportUrl(const httpclient::Url& setting_url) {
  httpclient::Url url = setting_url;
  url.set_scheme("http");
  url.set_path("/api/v1/import/prometheus");
  return url;
}

std::unique_ptr<VictoriaMetricsDAO> NewVictoriaMetricsDAO(const httpclient::Url& setting_url,
                                                          size_t max_answer_bytes) {
  const httpclient::Url import_url = ImportUrl(setting_url);
  httpclient::Request health;
  health.url = import_url;
  health.url.ClearUser();
  health.url.set_path("/health");
  if (import_url.has_user()) {
    health.basic_auth = httpclient::BasicCredentials{import_url.user(), import_url.password()};
  }
  const httpclient::Client client;
  const absl::StatusOr<httpclient::Response> response = client.Do(health);
  if (!response.ok()) {
    log::Fatal("Failed attaching to Victoria Metrics", {{"error", response.status()}});
  }
  if (response->status_code != 200) {
    log::Fatalf("Victoria Metrics returns non-OK health: %s", response->status);
  }
  log::Infof("Attached to Victoria Metrics at %s", setting_url.Redacted());
  return std::make_unique<VictoriaMetricsDAO>(
      import_url, httpclient::ClientOptions{.connect_timeout = VictoriaMetricsDAO::kConnectTimeout,
                                            .timeout = VictoriaMetricsDAO::kRequestTimeout,
                                            .max_response_bytes = max_answer_bytes});
}

}  // namespace vornal::victoria
