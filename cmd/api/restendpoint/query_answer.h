#ifndef VORNAL_CMD_API_RESTENDPOINT_QUERY_ANSWER_H_
#define VORNAL_CMD_API_RESTENDPOINT_QUERY_ANSWER_H_

// What the REST metric queries and the Prometheus-compatible endpoint share: the request's
// parameters (the query string, and for a POST its URL-encoded form) and the encoding of a
// query's result in the Prometheus HTTP API's form.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/query_value.h"
#include "internal/http/request.h"
#include "pkg/json/writer.h"

namespace vornal::restendpoint {

// The largest URL-encoded form body read.
inline constexpr size_t kMaxFormBodyBytes = 10 * 1024 * 1024;

// The parameters of one request: the values of its form body (when it is
// "application/x-www-form-urlencoded") before those of its query string, name by name.
class QueryParameters {
 public:
  // The query string's parameters alone (a GET). Pairs that do not decode are left out.
  static QueryParameters FromUrl(const http::Request& request);
  // The form body's values, then the query string's. Fails for a query string or body that
  // is not a valid form, a Content-Type that does not parse, or a body over
  // kMaxFormBodyBytes. Any other body (multipart included) supplies no values.
  static absl::StatusOr<QueryParameters> FromForm(http::Request& request);

  // The first value of `name`, or "".
  std::string First(std::string_view name) const;
  // The "query" parameter, read as every other one: a form body's value first, then the
  // URL's (Prometheus-compatible clients may send it in either).
  std::string Query() const;
  // Every value of `name` in order.
  std::vector<std::string> All(std::string_view name) const;
  // True when `name` has at least one value (perhaps empty).
  bool Has(std::string_view name) const;

 private:
  http::QueryValues values_;
};

// Parses "a=1&b=2" strictly: a pair with ";" or a bad percent-escape fails the whole text.
absl::StatusOr<http::QueryValues> ParseFormText(std::string_view text);

// The sample time in Unix seconds with up to three decimals ("1700000000.123", "1700000000").
std::string SampleTimeText(std::int64_t timestamp_ms);
// The sample value in positional decimal form, shortest round trip, never an exponent;
// "NaN", "+Inf", "-Inf".
std::string SampleValueText(double value);

// Writes {"result": <value>, "resultType": <name>}.
void WriteQueryData(json::Writer& writer, const dao::QueryValue& value);
// Writes a label set with its keys in byte order.
void WriteLabelSet(json::Writer& writer, const dao::LabelSet& labels);

// {"data": <data>, "status": "success"} plus "\n", where `data_json` is already encoded.
std::string SuccessDocument(std::string_view data_json);
// The query answer {"data": {"result", "resultType"}, "status": "success"} plus "\n".
absl::StatusOr<std::string> QueryAnswerText(const dao::QueryValue& value);

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_QUERY_ANSWER_H_
