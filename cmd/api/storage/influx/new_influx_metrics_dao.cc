/*
 * Turns the store's setting URL into a ready DAO. The organisation is cut from the path, a copy of
 * the URL is switched to HTTP for the client, and the DAO receives both only after the health
 * check has passed.
 */
#include "cmd/api/storage/influx/new_influx_metrics_dao.h"

#include <string>

#include "pkg/log/log.h"

namespace vornal::influx {

std::unique_ptr<InfluxMetricsDAO> NewInfluxMetricsDAO(const httpclient::Url& setting_url) {
  std::string org = setting_url.DecodedPath();
  // Only one slash goes, so "/acme" gives "acme" and a bare "/" gives an empty name.
  if (!org.empty() && org.front() == '/') org.erase(0, 1);
  // Checked before the server is contacted: without an organisation no write can land.
  if (org.empty()) {
    log::Fatalf("The metrics store URL %s names no Influx organisation (its path)",
                setting_url.Redacted());
  }
  httpclient::Url server = setting_url;
  server.set_scheme("http");
  auto client = std::make_unique<InfluxClient>(server, setting_url.user());
  if (const absl::Status status = client->Health(); !status.ok()) {
    log::Fatal("Failed connecting to Influx", {{"error", status}});
  }
  // The URL's user part is the access token, hence the redacted form in the log.
  log::Infof("Attached to Influx at %s", setting_url.Redacted());
  return std::make_unique<InfluxMetricsDAO>(std::move(client), std::move(org));
}

}  // namespace vornal::influx
