/*
 * Carries the store's operations as HTTP requests over one shared client. Create and
 * CreateMultiple both end in Write, which posts the rendered families to the import address as it
 * stands. The read operations collect URL parameters and hand them to PostQuery, which builds the
 * request with MakeRequest, sends it and returns the "data" member. Listings decode that member
 * themselves, while Query and QueryRange pass it to DecodeQueryAnswer. The constructor splits the
 * setting once into an address and credentials, and each request takes copies of both.
 */
#include "cmd/api/storage/victoria/victoria_metrics_dao.h"

#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/victoria/query_response.h"
#include "internal/generated/vornal/agent/v1/clone.h"
#include "nlohmann/json.hpp"
#include "pkg/log/log.h"
#include "pkg/prometheus/metric_text.h"
#include "pkg/util/status_macros.h"
#include "vornal/agent/v1/prometheus.pb.h"

namespace vornal::victoria {
namespace {

std::optional<httpclient::BasicCredentials> CredentialsOf(const httpclient::Url& url) {
  if (!url.has_user()) return std::nullopt;
  return httpclient::BasicCredentials{url.user(), url.password()};
}

// Takes the URL by value, so the user information is cleared in a copy and the constructor can
// still read it from the original.
httpclient::Url WithoutUser(httpclient::Url url) {
  url.ClearUser();
  return url;
}

// "<prefix>: <status line>", logged and answered.
absl::Status StatusError(const char* prefix, const std::string& status_line) {
  // One text serves both the log and the caller, for example "Error writing metrics: 503 Service
  // Unavailable".
  const std::string text = absl::StrCat(prefix, ": ", status_line);
  log::Error(text);
  return absl::UnknownError(text);
}

// An empty time means "not given": its parameter is left out and the server applies its own
// default. QueryRange and Series add "start" themselves, because they send it even when it is
// empty.
void AddTimes(httpclient::FormValues& params, const std::string& start_time,
              const std::string& end_time) {
  if (!start_time.empty()) params.Add("start", start_time);
  if (!end_time.empty()) params.Add("end", end_time);
}

void AddMatches(httpclient::FormValues& params, const std::vector<std::string>& matches) {
  // The brackets are part of the parameter's name. Two selectors give two "match[]" parameters,
  // and the server answers with what matches at least one of them.
  for (const std::string& match : matches) params.Add("match[]", match);
}

// Only the name decides whether a scope is sent. An empty name means no scope, while a name with
// an empty value still adds the filter "name=".
void AddScope(httpclient::FormValues& params, const std::string& label_name,
              const std::string& label_value) {
  // The server adds this filter to every series selector of the query.
  if (!label_name.empty()) params.Add("extra_label", absl::StrCat(label_name, "=", label_value));
}

}  // namespace

VictoriaMetricsDAO::VictoriaMetricsDAO(const httpclient::Url& import_url)
    : VictoriaMetricsDAO(import_url, httpclient::ClientOptions{.connect_timeout = kConnectTimeout,
                                                               .timeout = kRequestTimeout}) {}

VictoriaMetricsDAO::VictoriaMetricsDAO(const httpclient::Url& import_url,
                                       httpclient::ClientOptions options)
    : url_(WithoutUser(import_url)), credentials_(CredentialsOf(import_url)), client_(options) {}

absl::Status VictoriaMetricsDAO::Create(const grpc::CallContext& /*ctx*/,
                                        const agent::v1::MetricFamily& family) {
  log::Trace("VictoriaMetricsDAO:Create()");
  // Passes the caller's family by address, which holds because Write finishes its request before
  // it returns.
  return Write({&family});
}

absl::Status VictoriaMetricsDAO::CreateMultiple(
    const grpc::CallContext& /*ctx*/, const std::vector<agent::v1::MetricFamily>& families) {
  log::Trace("VictoriaMetricsDAO:CreateMultiple()");
  std::vector<const agent::v1::MetricFamily*> pointers;
  pointers.reserve(families.size());
  // The pointers refer to the caller's elements, and the whole batch goes out as one request. An
  // empty batch is not filtered out and makes a request too.
  for (const agent::v1::MetricFamily& family : families) pointers.push_back(&family);
  return Write(pointers);
}

absl::Status VictoriaMetricsDAO::Write(
    const std::vector<const agent::v1::MetricFamily*>& families) {
  // The rendering reads copies, so the caller's families stay untouched whatever it does.
  const std::vector<std::unique_ptr<agent::v1::MetricFamily>> copies =
      agent::v1::CloneMetricFamilies(families);
  // `copies` owns the messages and these pointers only borrow them, so it has to outlive the
  // rendering below.
  std::vector<const agent::v1::MetricFamily*> copy_pointers;
  copy_pointers.reserve(copies.size());
  for (const auto& copy : copies) copy_pointers.push_back(copy.get());

  httpclient::Request request;
  request.method = "POST";
  // A write uses the address whole, with its path and query parameters. A "timestamp" parameter in
  // the setting therefore applies to each import.
  request.url = url_;
  request.basic_auth = credentials_;
  request.body = prometheus::MetricFamiliesToString(copy_pointers);
  const absl::StatusOr<httpclient::Response> response = client_.Do(request);
  if (!response.ok()) {
    log::Error("Failed posting metrics to Victoria", {{"error", response.status()}});
    return response.status();
  }
  // Reached only when an answer arrived. The status code alone decides: 204 is a success, 400 is
  // an error, and the body is not read.
  if (response->status_code >= 300) return StatusError("Error writing metrics", response->status);
  return absl::OkStatus();
}

absl::StatusOr<std::vector<std::string>> VictoriaMetricsDAO::LabelNames(
    const grpc::CallContext& /*ctx*/, const std::vector<std::string>& matches,
    const std::string& start_time, const std::string& end_time) {
  log::Trace("VictoriaMetricsDAO:LabelNames()", {{"startTime", start_time}, {"endTime", end_time}});
  // The initializers are positional: transport, status, decoding. Swapping two of them still
  // compiles but puts the wrong text in logs and errors.
  static constexpr Texts kTexts{"Failed requesting label names", "Error requesting label names",
                                "Failed JSON decoding label names response"};
  httpclient::FormValues params;
  AddTimes(params, start_time, end_time);
  AddMatches(params, matches);
  // PostQuery has already logged its failure, so the early return adds no second log line; only a
  // failure of DecodeTexts is logged below.
  ASSIGN_OR_RETURN(const nlohmann::json data,
                   PostQuery("/api/v1/labels", params, httpclient::FormValues(), kTexts));
  absl::StatusOr<std::vector<std::string>> names = DecodeTexts(data);
  if (!names.ok()) log::Error(kTexts.decoding, {{"error", names.status()}});
  return names;
}

// The label selects the path and is not a parameter: "dev" asks "/api/v1/label/dev/values", and
// the "/" in "a/b" is sent as "%2F".
absl::StatusOr<std::vector<std::string>> VictoriaMetricsDAO::LabelValues(
    const grpc::CallContext& /*ctx*/, const std::string& label,
    const std::vector<std::string>& matches, const std::string& start_time,
    const std::string& end_time) {
  log::Trace("VictoriaMetricsDAO:LabelValues()");
  static constexpr Texts kTexts{"Failed requesting label values", "Error requesting label values",
                                "Failed JSON decoding label values response"};
  httpclient::FormValues params;
  AddTimes(params, start_time, end_time);
  AddMatches(params, matches);
  // The name is one path segment, whatever it holds ("/" included).
  const std::string path =
      absl::StrCat("/api/v1/label/", httpclient::PercentEncode(label), "/values");
  ASSIGN_OR_RETURN(const nlohmann::json data,
                   PostQuery(path, params, httpclient::FormValues(), kTexts));
  absl::StatusOr<std::vector<std::string>> values = DecodeTexts(data);
  if (!values.ok()) log::Error(kTexts.decoding, {{"error", values.status()}});
  return values;
}

absl::StatusOr<dao::QueryValue> VictoriaMetricsDAO::Query(const grpc::CallContext& /*ctx*/,
                                                          const std::string& query,
                                                          const std::string& time,
                                                          const std::string& label_name,
                                                          const std::string& label_value) {
  log::Trace("VictoriaMetricsDAO:Query()");
  static constexpr Texts kTexts{"Failed instant querying for metrics",
                                "Error instant querying for metrics",
                                "Failed JSON decoding metrics instant query response"};
  httpclient::FormValues params;
  params.Add("query", query);
  // Without "time" the server evaluates the query at its current time.
  if (!time.empty()) params.Add("time", time);
  // The scope travels as a parameter of its own, so the query text is never parsed or rewritten
  // here.
  AddScope(params, label_name, label_value);
  httpclient::FormValues form;
  form.Add("query", query);
  ASSIGN_OR_RETURN(const nlohmann::json data, PostQuery("/api/v1/query", params, form, kTexts));
  return DecodeQueryAnswer(data, kTexts);
}

absl::StatusOr<dao::QueryValue> VictoriaMetricsDAO::QueryRange(
    const grpc::CallContext& /*ctx*/, const std::string& query, const std::string& start_time,
    const std::string& end_time, const std::string& step, const std::string& label_name,
    const std::string& label_value) {
  log::Trace("VictoriaMetricsDAO:QueryRange()");
  static constexpr Texts kTexts{"Failed range querying Victoria for metrics",
                                "Error range querying for metrics",
                                "Failed JSON decoding metrics range query response"};
  httpclient::FormValues params;
  // Sent even when empty, unlike "end" and "step", which are left out so that the server's
  // defaults apply.
  params.Add("start", start_time);
  if (!end_time.empty()) params.Add("end", end_time);
  if (!step.empty()) params.Add("step", step);
  AddScope(params, label_name, label_value);
  httpclient::FormValues form;
  // The query text goes in the body, so a long one does not lengthen the URL.
  form.Add("query", query);
  ASSIGN_OR_RETURN(const nlohmann::json data,
                   PostQuery("/api/v1/query_range", params, form, kTexts));
  return DecodeQueryAnswer(data, kTexts);
}

absl::StatusOr<std::vector<dao::LabelSet>> VictoriaMetricsDAO::Series(
    const grpc::CallContext& /*ctx*/, const std::vector<std::string>& matches,
    const std::string& start_time, const std::string& end_time, const std::string& label_name,
    const std::string& label_value) {
  log::Trace("VictoriaMetricsDAO:Series()");
  static constexpr Texts kTexts{"Failed querying for series", "Error querying for series",
                                "Failed JSON decoding series response"};
  httpclient::FormValues params;
  // As in QueryRange, an empty start is still sent, so AddTimes does not fit here.
  params.Add("start", start_time);
  if (!end_time.empty()) params.Add("end", end_time);
  AddMatches(params, matches);
  AddScope(params, label_name, label_value);
  ASSIGN_OR_RETURN(const nlohmann::json data,
                   PostQuery("/api/v1/series", params, httpclient::FormValues(), kTexts));
  absl::StatusOr<std::vector<dao::LabelSet>> series = DecodeLabelSets(data);
  if (!series.ok()) log::Error(kTexts.decoding, {{"error", series.status()}});
  return series;
}

// Can fail in three places, in this order: no answer, an HTTP status above 299, or a body that
// does not decode. Each is logged here once, with the text of its kind, so callers just pass the
// status on.
absl::StatusOr<nlohmann::json> VictoriaMetricsDAO::PostQuery(const std::string& path,
                                                             const httpclient::FormValues& params,
                                                             const httpclient::FormValues& form,
                                                             const Texts& texts) const {
  httpclient::Request request = MakeRequest(path, params);
  request.method = "POST";
  // The content type is what makes the server read the body as form parameters. It is set for an
  // empty form too.
  request.headers = {{"Accept", "application/json"},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = form.Encode();
  const absl::StatusOr<httpclient::Response> response = client_.Do(request);
  if (!response.ok()) {
    log::Error(texts.transport, {{"error", response.status()}});
    return response.status();
  }
  if (response->status_code > 299) return StatusError(texts.status, response->status);
  absl::StatusOr<nlohmann::json> data = DecodeAnswerData(response->body);
  if (!data.ok()) log::Error(texts.decoding, {{"error", data.status()}});
  return data;
}

// Null data is no decoding error: it gives an empty result type, and the caller gets "Received
// unexpected type: " with nothing after the colon.
absl::StatusOr<dao::QueryValue> VictoriaMetricsDAO::DecodeQueryAnswer(const nlohmann::json& data,
                                                                      const Texts& texts) const {
  absl::StatusOr<QueryData> query_data = DecodeQueryData(data);
  if (!query_data.ok()) {
    log::Error(texts.decoding, {{"error", query_data.status()}});
    return query_data.status();
  }
  // Has to come before DecodeQueryResult, which would take an unknown type such as "string" for a
  // matrix.
  if (!IsQueryValueType(query_data->result_type)) {
    return absl::UnknownError(absl::StrCat("Received unexpected type: ", query_data->result_type));
  }
  absl::StatusOr<dao::QueryValue> value =
      DecodeQueryResult(query_data->result_type, query_data->result);
  if (!value.ok()) log::Error(texts.decoding, {{"error", value.status()}});
  return value;
}

// Leaves the method, headers and body to PostQuery. The operation's path replaces the import path
// and is not appended to it, so "/api/v1/import/prometheus" becomes "/api/v1/labels".
httpclient::Request VictoriaMetricsDAO::MakeRequest(const std::string& path,
                                                    const httpclient::FormValues& params) const {
  httpclient::Request request;
  request.url = url_;
  request.url.set_path(path);
  // AppendTo starts from the setting's own query parameters, so they are kept on reads as well.
  request.url.set_raw_query(params.AppendTo(url_.raw_query()));
  request.basic_auth = credentials_;
  return request;
}

}  // namespace vornal::victoria
