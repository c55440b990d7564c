#ifndef VORNAL_CMD_API_STORAGE_VICTORIA_NEW_VICTORIA_METRICS_DAO_H_
#define VORNAL_CMD_API_STORAGE_VICTORIA_NEW_VICTORIA_METRICS_DAO_H_

#include <cstddef>
#include <memory>

#include "cmd/api/storage/victoria/victoria_metrics_dao.h"
#include "pkg/httpclient/url.h"

namespace vornal::victoria {

// The import address of a "victoriametrics://" setting: the same host, port, user
// information and query over plain HTTP, with the path "/api/v1/import/prometheus".
httpclient::Url ImportUrl(const httpclient::Url& setting_url);

// Start-up: checks that the server of `setting_url` is healthy (GET "/health" on the
// import address, no time limit) and builds the store over its import address. Logs
// "Attached to Victoria Metrics at <url>" with the setting's URL in its log form. A server
// that cannot be reached or answers another status than 200 ends the process with a fatal
// line ("Failed attaching to Victoria Metrics", "Victoria Metrics returns non-OK
// health: <status>").
// `max_answer_bytes` bounds the answer body the store's client takes for one request.
std::unique_ptr<VictoriaMetricsDAO> NewVictoriaMetricsDAO(const httpclient::Url& setting_url,
                                                          size_t max_answer_bytes = size_t{64}
                                                                                    << 20);

}  // namespace vornal::victoria

#endif  // VORNAL_CMD_API_STORAGE_VICTORIA_NEW_VICTORIA_METRICS_DAO_H_
