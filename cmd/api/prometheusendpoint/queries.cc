// Instant and range queries, each confined to the caller's series.
#include <string>

#include "cmd/api/prometheusendpoint/prometheus_endpoint.h"
#include "cmd/api/restendpoint/metrics_query.h"
#include "cmd/api/storage/dao/metrics_dao.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "pkg/json/writer.h"

namespace vornal::prometheusendpoint {
// GET takes its parameters from the URL, and POST from the parsed form. Apart from the wording for
// a missing query, both then follow the same path through serveQuery.
void PrometheusEndpoint::getQuery(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getQuery()");
  if (!haveStore(writer)) return;
  serveQuery(request, writer, restendpoint::QueryParameters::FromUrl(request),
             "A query param is required");
}

void PrometheusEndpoint::postQuery(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("postQuery()");
  if (!haveStore(writer)) return;
  restendpoint::QueryParameters params;
  // A false result means that the error answer is already written, so the handler must stop here.
  if (!readForm(request, writer, params)) return;
  serveQuery(request, writer, params, "A query is required");
}

void PrometheusEndpoint::getQueryRange(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getQueryRange()");
  if (!haveStore(writer)) return;
  // With require_all false, "end" and "step" may be absent and go to the store as they are; only
  // the query and "start" are insisted on.
  serveQueryRange(request, writer, restendpoint::QueryParameters::FromUrl(request),
                  "A query param is required", /*require_all=*/false);
}

void PrometheusEndpoint::postQueryRange(http::Request& request,
                                        http::ResponseWriter& writer) const {
  logger_.Trace("postQueryRange()");
  if (!haveStore(writer)) return;
  restendpoint::QueryParameters params;
  if (!readForm(request, writer, params)) return;
  // POST is stricter than GET: the form must also carry "end" and "step". A request with query=up
  // and start=1 alone is passed to the store as a GET, but as a POST gets 400 "An end param is
  // required".
  serveQueryRange(request, writer, params, "A query is required", /*require_all=*/true);
}

// Parameters are checked before the caller, so a request lacking both a query and a caller is
// answered 400, not 403. "time" is not checked here; whatever the client sent goes to the store.
void PrometheusEndpoint::serveQuery(http::Request& request, http::ResponseWriter& writer,
                                    const restendpoint::QueryParameters& params,
                                    std::string_view missing_query) const {
  const std::string query = params.Query();
  if (query.empty()) return sendError(writer, 400, "Bad Request", missing_query);
  const std::string time = params.First("time");
  const std::string* caller = restendpoint::MetricsQueryCaller(request);
  if (caller == nullptr) return restendpoint::AuthorizationMiddleware::Forbid(writer);
  // The query text is passed on unchanged, with the scope label and the caller's ID beside it.
  // Confinement rests on those last two arguments, because nothing filters the result afterwards,
  // as the series listing does.
  absl::StatusOr<dao::QueryValue> value =
      metrics_dao_->Query(store_context_, query, time, restendpoint::kUserScopeLabel, *caller);
  sendQueryValue(writer, value);
}

// The checks run in a fixed order (query, start, end, step) and the first one missing is the one
// reported. They test only for emptiness: whether the values are valid times or a sensible step is
// not judged here.
void PrometheusEndpoint::serveQueryRange(http::Request& request, http::ResponseWriter& writer,
                                         const restendpoint::QueryParameters& params,
                                         std::string_view missing_query, bool require_all) const {
  const std::string query = params.Query();
  if (query.empty()) return sendError(writer, 400, "Bad Request", missing_query);
  const std::string start = params.First("start");
  if (start.empty()) return sendError(writer, 400, "Bad Request", "A start param is required");
  const std::string end = params.First("end");
  if (require_all && end.empty()) {
    return sendError(writer, 400, "Bad Request", "An end param is required");
  }
  const std::string step = params.First("step");
  if (require_all && step.empty()) {
    return sendError(writer, 400, "Bad Request", "A step param is required");
  }
  // The caller must be known before the store is asked, since its ID is the value that the range
  // query is confined to.
  const std::string* caller = restendpoint::MetricsQueryCaller(request);
  if (caller == nullptr) return restendpoint::AuthorizationMiddleware::Forbid(writer);
  absl::StatusOr<dao::QueryValue> value = metrics_dao_->QueryRange(
      store_context_, query, start, end, step, restendpoint::kUserScopeLabel, *caller);
  sendQueryValue(writer, value);
}

// Common end of both query kinds. The value is rendered in full into memory and only then handed
// to sendData, so the status line is not sent while the data is still being built.
void PrometheusEndpoint::sendQueryValue(http::ResponseWriter& writer,
                                        const absl::StatusOr<dao::QueryValue>& value) const {
  if (!value.ok()) {
    // A query past a bound (points, answer size) answers as any store failure: 500, the text
    // logged and never sent.
    return sendInternalError(writer, "Failed retrieving metrics", value.status());
  }
  json::Writer data;
  restendpoint::WriteQueryData(data, *value);
  if (!data.status().ok()) {
    logger_.Error("Error encoding response", {{"error", data.status()}});
    return;
  }
  sendData(writer, data.text());
}

}  // namespace vornal::prometheusendpoint
