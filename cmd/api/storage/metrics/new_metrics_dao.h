#ifndef VORNAL_CMD_API_STORAGE_METRICS_NEW_METRICS_DAO_H_
#define VORNAL_CMD_API_STORAGE_METRICS_NEW_METRICS_DAO_H_

#include <memory>
#include <string_view>

#include "cmd/api/storage/dao/metrics_dao.h"

namespace vornal::metrics {

// Start-up: the metrics store named by the setting `metrics-store-url`, connected and
// checked. "victoriametrics://[user:password@]host:port[?query]" gives the VictoriaMetrics
// store, "influx://token@host:port/organisation" the InfluxDB store. An empty setting
// gives no store (null), logged "No metrics store is defined; metrics storage services
// will be unavailable". A setting that does not parse ("Failed parsing metrics store
// URL"), names another scheme ("Unsupported metrics store url scheme: <scheme>") or whose
// server fails its check ends the process with a fatal line. No line shows the setting's
// user information or query.
std::unique_ptr<dao::MetricsDAO> NewMetricsDAO(std::string_view metrics_store_url);

// The store of NewMetricsDAO behind the users' bounds of BoundedMetricsDAO, taken from the
// settings `metrics-queries-per-user`, `metrics-max-points`, `metrics-max-answer-mib`,
// `metrics-max-series-per-report` and `metrics-series-per-user-per-sec`; null without a store.
std::unique_ptr<dao::MetricsDAO> NewBoundedMetricsDAO(std::string_view metrics_store_url);

}  // namespace vornal::metrics

#endif  // VORNAL_CMD_API_STORAGE_METRICS_NEW_METRICS_DAO_H_
