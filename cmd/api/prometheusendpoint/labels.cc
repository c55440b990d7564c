// Label names and values, of the caller's series only whatever the request selects.
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/prometheusendpoint/prometheus_endpoint.h"
#include "cmd/api/restendpoint/metrics_query.h"
#include "cmd/api/storage/dao/metrics_dao.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "pkg/json/writer.h"

namespace vornal::prometheusendpoint {
namespace {

// The one selector of every label listing: the series of `caller`.
std::vector<std::string> CallerSelector(const std::string& caller) {
  // The JSON writer supplies the quotes and escapes any quote or backslash inside the caller, so
  // that the value stays one string within the selector. A caller a"b is written as "a\"b"; pasted
  // in raw, its quote would end the value early and change what the selector matches.
  json::Writer quoted;
  quoted.String(caller);
  // One selector with one equality matcher on the scope label. Both listings hand it to the store
  // as their whole selection, so dropping it or loosening the match would list other users'
  // labels.
  return {absl::StrCat("{", restendpoint::kUserScopeLabel, "=", quoted.text(), "}")};
}

// Renders the texts as a JSON array of strings, in the order the store gave them. An empty list
// becomes [], so a caller without series still gets a well-formed success answer.
std::string TextList(const std::vector<std::string>& texts) {
  json::Writer data;
  data.BeginArray();
  for (const std::string& text : texts) data.String(text);
  data.EndArray();
  return std::move(data).Release();
}

}  // namespace

void PrometheusEndpoint::getLabelNames(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getLabelNames()");
  if (!haveStore(writer)) return;
  serveLabelNames(request, writer, restendpoint::QueryParameters::FromUrl(request),
                  "Failed retrieving metrics");
}

void PrometheusEndpoint::postLabelNames(http::Request& request,
                                        http::ResponseWriter& writer) const {
  logger_.Trace("postLabelNames()");
  if (!haveStore(writer)) return;
  restendpoint::QueryParameters params;
  // On false, readForm has already written the error answer; going on would write a second one to
  // the same response.
  if (!readForm(request, writer, params)) return;
  serveLabelNames(request, writer, params, "Failed requesting labels");
}

void PrometheusEndpoint::getLabelValues(http::Request& request,
                                        http::ResponseWriter& writer) const {
  logger_.Trace("getLabelValues()", {{"label", std::string(request.PathVar("label"))}});
  if (!haveStore(writer)) return;
  // The label name is not among these parameters: it travels as the path variable "label", which
  // serveLabelValues reads from the request itself.
  serveLabelValues(request, writer, restendpoint::QueryParameters::FromUrl(request),
                   "Failed retrieving label values");
}

void PrometheusEndpoint::postLabelValues(http::Request& request,
                                         http::ResponseWriter& writer) const {
  logger_.Trace("postLabelValues()", {{"label", std::string(request.PathVar("label"))}});
  if (!haveStore(writer)) return;
  restendpoint::QueryParameters params;
  if (!readForm(request, writer, params)) return;
  serveLabelValues(request, writer, params, "Failed requesting label values");
}

// Shared tail of the GET and POST handlers, which differ only in where the parameters come from
// and in the text logged on failure. Just "start" and "end" are read; a match[] sent by the client
// is ignored in favour of the caller's own selector.
void PrometheusEndpoint::serveLabelNames(http::Request& request, http::ResponseWriter& writer,
                                         const restendpoint::QueryParameters& params,
                                         std::string_view failure) const {
  const std::string* caller = restendpoint::MetricsQueryCaller(request);
  if (caller == nullptr) return restendpoint::AuthorizationMiddleware::Forbid(writer);
  absl::StatusOr<std::vector<std::string>> names = metrics_dao_->LabelNames(
      store_context_, CallerSelector(*caller), params.First("start"), params.First("end"));
  if (!names.ok()) return sendInternalError(writer, failure, names.status());
  sendData(writer, TextList(*names));
}

void PrometheusEndpoint::serveLabelValues(http::Request& request, http::ResponseWriter& writer,
                                          const restendpoint::QueryParameters& params,
                                          std::string_view failure) const {
  const std::string* caller = restendpoint::MetricsQueryCaller(request);
  if (caller == nullptr) return restendpoint::AuthorizationMiddleware::Forbid(writer);
  // The path variable is set by the router for a plain name and by the endpoint's not-found
  // handler for a name with an encoded slash, so both kinds of request arrive here alike.
  absl::StatusOr<std::vector<std::string>> values = metrics_dao_->LabelValues(
      store_context_, std::string(request.PathVar("label")), CallerSelector(*caller),
      params.First("start"), params.First("end"));
  if (!values.ok()) return sendInternalError(writer, failure, values.status());
  sendData(writer, TextList(*values));
}

}  // namespace vornal::prometheusendpoint
