#ifndef VORNAL_CMD_API_STORAGE_INFLUX_NEW_INFLUX_METRICS_DAO_H_
#define VORNAL_CMD_API_STORAGE_INFLUX_NEW_INFLUX_METRICS_DAO_H_

#include <memory>

#include "cmd/api/storage/influx/influx_metrics_dao.h"
#include "pkg/httpclient/url.h"

namespace vornal::influx {

// Start-up: builds the store from an "influx://TOKEN@host:port/ORGANISATION" setting. The
// user name is the access token (a password is not used); the server is addressed over
// plain HTTP at host and port alone, and the organisation is the path without its leading
// "/", sent as a parameter of each write. Runs the health check and logs "Attached to
// Influx at <url>" with the setting's URL in its log form. A setting without an
// organisation, or a failed health check ("Failed connecting to Influx"), ends the process
// with a fatal line.
std::unique_ptr<InfluxMetricsDAO> NewInfluxMetricsDAO(const httpclient::Url& setting_url);

}  // namespace vornal::influx

#endif  // VORNAL_CMD_API_STORAGE_INFLUX_NEW_INFLUX_METRICS_DAO_H_
