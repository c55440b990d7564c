// Series listings: the caller's selectors, confined to the caller's series at the store and
// filtered again here.
#include <string>
#include <vector>

#include "cmd/api/prometheusendpoint/prometheus_endpoint.h"
#include "cmd/api/restendpoint/metrics_query.h"
#include "cmd/api/storage/dao/metrics_dao.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "pkg/json/writer.h"

namespace vornal::prometheusendpoint {

void PrometheusEndpoint::getSeries(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getSeries()");
  if (!haveStore(writer)) return;
  const restendpoint::QueryParameters params = restendpoint::QueryParameters::FromUrl(request);
  const std::vector<std::string> matches = params.All("match[]");
  // Only the first selector is tested for being empty. "match[]=&match[]=up" is answered 400,
  // while "match[]=up&match[]=" passes and takes its empty second selector to the store.
  if (matches.empty() || matches.front().empty()) {
    return sendError(writer, 400, "Bad Request", "A match[] param is required");
  }
  serveSeries(request, writer, matches, params.First("start"), params.First("end"),
              "Failed retrieving series");
}

void PrometheusEndpoint::postSeries(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("postSeries()");
  if (!haveStore(writer)) return;
  restendpoint::QueryParameters params;
  if (!readForm(request, writer, params)) return;
  // An empty selector goes to the store, which refuses it.
  if (!params.Has("match[]")) {
    return sendError(writer, 400, "Bad Request", "A match[] multipart form value is required");
  }
  serveSeries(request, writer, params.All("match[]"), params.First("start"), params.First("end"),
              "Failed retrieving metrics");
}

// Selectors come from the client unchanged, so the caller's scope is enforced twice: by the label
// and ID given to the store, and by the loop over its answer.
void PrometheusEndpoint::serveSeries(http::Request& request, http::ResponseWriter& writer,
                                     const std::vector<std::string>& matches,
                                     const std::string& start, const std::string& end,
                                     std::string_view failure) const {
  const std::string* found = restendpoint::MetricsQueryCaller(request);
  if (found == nullptr) return restendpoint::AuthorizationMiddleware::Forbid(writer);
  const std::string& caller = *found;
  absl::StatusOr<std::vector<dao::LabelSet>> series = metrics_dao_->Series(
      store_context_, matches, start, end, restendpoint::kUserScopeLabel, caller);
  if (!series.ok()) return sendInternalError(writer, failure, series.status());
  json::Writer data;
  // The array is opened and closed whatever the loop does, so a caller with no matching series
  // gets an empty list with status 200, not an error.
  data.BeginArray();
  for (const dao::LabelSet& labels : *series) {
    // The store confines the selectors already; a label set of anyone else's never leaves.
    auto owner = labels.find(restendpoint::kUserScopeLabel);
    // A set without the scope label is dropped as well, because its owner can't be told. For
    // caller u1, a set scoped to u1 is written, while one scoped to u2 and one with no scope label
    // are skipped. The missing case must be tested first, since the end iterator can't be
    // dereferenced.
    if (owner == labels.end() || owner->second != caller) continue;
    restendpoint::WriteLabelSet(data, labels);
  }
  data.EndArray();
  sendData(writer, data.text());
}

}  // namespace vornal::prometheusendpoint
