/*
 * Collects a request's parameters into a map from name to a list of values, and encodes metric
 * query results as Prometheus-style JSON. On the way in, the form body is parsed before the URL's
 * query string and the two are joined name by name, so the order of values records where they came
 * from. On the way out, QueryAnswerText runs the result through WriteQueryData and wraps the text
 * in the success document. Malformed input and writer failures are returned as a status, not as
 * partial results.
 */
#include "cmd/api/restendpoint/query_answer.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "internal/http/url.h"

namespace vornal::restendpoint {
namespace {

constexpr char kFormContentType[] = "application/x-www-form-urlencoded";

// Returns a view into the caller's text, so the result is valid only as long as that text is.
std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Returns at least one part, even for empty text, which is why MediaType can read parts[0]
// unchecked. Empty parts are kept: "a;;b" gives "a", "" and "b".
std::vector<std::string_view> SplitOn(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool IsTokenChar(char c) {
  // Bytes above ASCII are rejected whether char is signed or not: as negative values they fall
  // under the first test, as values from 128 up under the second.
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// The lower-case media type of a Content-Type value, checking its parameters' syntax.
absl::StatusOr<std::string> MediaType(std::string_view content_type) {
  const std::vector<std::string_view> parts = SplitOn(content_type, ';');
  const std::string_view type = TrimSpace(parts[0]);
  const size_t slash = type.find('/');
  // Both halves must be tokens, and "/" is no token character, so "text", "text/" and "a/b/c" all
  // fail.
  if (slash == std::string_view::npos || !IsToken(type.substr(0, slash)) ||
      !IsToken(type.substr(slash + 1))) {
    return absl::InvalidArgumentError("mime: no media type");
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string_view param = TrimSpace(parts[i]);
    // Only the last part may be empty. "text/plain;" passes, but in "text/plain;;a=b" the empty
    // middle part has no "=" and fails.
    if (param.empty() && i + 1 == parts.size()) break;  // a trailing ";" is harmless
    const size_t equals = param.find('=');
    if (equals == std::string_view::npos || !IsToken(param.substr(0, equals))) {
      return absl::InvalidArgumentError("mime: invalid media parameter");
    }
    std::string_view value = param.substr(equals + 1);
    // The size test stops a single quote character from counting as both the opening and the
    // closing quote.
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (!quoted && !IsToken(value)) {
      return absl::InvalidArgumentError("mime: invalid media parameter");
    }
  }
  // Media types are case-insensitive; lowering them lets FromForm compare with its constant
  // directly.
  return absl::AsciiStrToLower(std::string(type));
}

void Append(http::QueryValues& into, const http::QueryValues& from) {
  for (const auto& [name, values] : from) {
    std::vector<std::string>& kept = into[name];
    // Adding at the end keeps the values already present in front, the order on which First
    // depends.
    kept.insert(kept.end(), values.begin(), values.end());
  }
}

// Appends digits of `value` (not negative, finite) in fixed notation, shortest round trip.
std::string FixedText(double value) {
  // Large enough for any finite double without an exponent: the greatest has 309 digits, and the
  // smallest, 5e-324, takes 326 characters.
  char buffer[400];
  const std::to_chars_result result =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
  if (result.ec != std::errc()) return "0";
  return std::string(buffer, result.ptr);
}

void WriteSample(json::Writer& writer, const dao::SamplePair& point) {
  writer.BeginArray();
  writer.Float64(static_cast<double>(point.timestamp_ms) / 1000.0);
  // The value is a string because JSON numbers cannot express NaN or infinity. A point at 1500 ms
  // with value 2 becomes [1.5,"2"].
  writer.String(SampleValueText(point.value));
  writer.EndArray();
}

}  // namespace

absl::StatusOr<http::QueryValues> ParseFormText(std::string_view text) {
  http::QueryValues values;
  for (std::string_view pair : SplitOn(text, '&')) {
    if (pair.empty()) continue;
    // Looks at the text before decoding, so a semicolon escaped as %3B is accepted as data.
    if (pair.find(';') != std::string_view::npos) {
      return absl::InvalidArgumentError("invalid semicolon separator in query");
    }
    // Only the first "=" separates: "a=b=c" gives a the value "b=c", and a bare "a" gets an empty
    // value. Decoding follows the split, so escaped "&" and "=" characters stay part of the data.
    const size_t equals = pair.find('=');
    const std::string_view raw_name = pair.substr(0, equals);
    const std::string_view raw_value =
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    std::optional<std::string> name = http::PercentDecode(raw_name, /*plus_is_space=*/true);
    std::optional<std::string> value = http::PercentDecode(raw_value, /*plus_is_space=*/true);
    if (!name.has_value() || !value.has_value()) {
      return absl::InvalidArgumentError(
          absl::StrCat("invalid URL escape in \"", std::string(pair), "\""));
    }
    // A repeated name adds to its list instead of replacing it: "m=1&m=2" keeps both, in order.
    values[*std::move(name)].push_back(*std::move(value));
  }
  return values;
}

QueryParameters QueryParameters::FromUrl(const http::Request& request) {
  QueryParameters parameters;
  parameters.values_ = request.Query();
  return parameters;
}

absl::StatusOr<QueryParameters> QueryParameters::FromForm(http::Request& request) {
  QueryParameters parameters;
  std::string content_type(request.Header("Content-Type"));
  // A missing header is treated as a binary body: the type parses but is not a form, so the body
  // is not read and only the URL supplies values.
  if (content_type.empty()) content_type = "application/octet-stream";
  absl::StatusOr<std::string> media_type = MediaType(content_type);
  if (!media_type.ok()) return media_type.status();
  if (*media_type == kFormContentType) {
    absl::StatusOr<std::string> body = request.ReadAllBody(kMaxFormBodyBytes);
    if (!body.ok()) {
      // Exceeding the size limit becomes an invalid-argument error, so the caller sees it as bad
      // input; other read errors pass through unchanged.
      if (absl::IsResourceExhausted(body.status())) {
        return absl::InvalidArgumentError("http: POST too large");
      }
      return body.status();
    }
    absl::StatusOr<http::QueryValues> form = ParseFormText(*body);
    if (!form.ok()) return form.status();
    parameters.values_ = *std::move(form);
  }
  // Parses the raw query string again instead of using request.Query() as FromUrl does, so that a
  // malformed pair fails the request.
  absl::StatusOr<http::QueryValues> url = ParseFormText(request.RawQuery());
  if (!url.ok()) return url.status();
  // Must follow the form's values. With query=a in the body and query=b in the URL, All gives a
  // then b, and First gives a.
  Append(parameters.values_, *url);
  return parameters;
}

std::string QueryParameters::First(std::string_view name) const {
  auto it = values_.find(name);
  // An absent name and an empty first value look the same here; Has tells them apart.
  if (it == values_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::string QueryParameters::Query() const { return First("query"); }

std::vector<std::string> QueryParameters::All(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return {};
  return it->second;
}

bool QueryParameters::Has(std::string_view name) const {
  auto it = values_.find(name);
  return it != values_.end() && !it->second.empty();
}

std::string SampleTimeText(std::int64_t timestamp_ms) {
  json::Writer writer;
  writer.Float64(static_cast<double>(timestamp_ms) / 1000.0);
  return std::move(writer).Release();
}

std::string SampleValueText(double value) {
  // NaN needs its own test first, as each comparison with it is false and it would otherwise reach
  // FixedText.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value < 0) return absl::StrCat("-", FixedText(-value));
  return FixedText(value);
}

void WriteLabelSet(json::Writer& writer, const dao::LabelSet& labels) {
  writer.BeginObject();
  for (const auto& [name, value] : labels) {  // std::map: byte order
    writer.Key(name);
    writer.String(value);
  }
  writer.EndObject();
}

void WriteQueryData(json::Writer& writer, const dao::QueryValue& value) {
  writer.BeginObject();
  writer.Key("result");
  // Set inside the visitor and written after it, which works because "resultType" follows
  // "result". The view refers to string literals, so it stays valid.
  std::string_view type;
  std::visit(
      [&](const auto& result) {
        using T = std::decay_t<decltype(result)>;
        // The branches must be constexpr, since each uses members that the other result types
        // lack. The final else takes whatever is neither scalar nor vector, so a new alternative
        // needs its own branch before it.
        if constexpr (std::is_same_v<T, dao::Scalar>) {
          type = "scalar";
          WriteSample(writer, result.point);
        } else if constexpr (std::is_same_v<T, dao::Vector>) {
          type = "vector";
          // The array is opened outside the loop, so a query that matches nothing still yields []
          // instead of a missing value.
          writer.BeginArray();
          for (const dao::Sample& sample : result) {
            writer.BeginObject();
            writer.Key("metric");
            WriteLabelSet(writer, sample.metric);
            writer.Key("value");
            WriteSample(writer, sample.point);
            writer.EndObject();
          }
          writer.EndArray();
        } else {
          type = "matrix";
          writer.BeginArray();
          for (const dao::SampleStream& stream : result) {
            writer.BeginObject();
            writer.Key("metric");
            WriteLabelSet(writer, stream.metric);
            writer.Key("values");
            writer.BeginArray();
            for (const dao::SamplePair& point : stream.values) WriteSample(writer, point);
            writer.EndArray();
            writer.EndObject();
          }
          writer.EndArray();
        }
      },
      value);
  writer.Key("resultType");
  writer.String(type);
  writer.EndObject();
}

std::string SuccessDocument(std::string_view data_json) {
  // The data is inserted as it stands, without escaping or checking, so it must be one complete
  // JSON value.
  return absl::StrCat("{\"data\":", std::string(data_json), ",\"status\":\"success\"}\n");
}

absl::StatusOr<std::string> QueryAnswerText(const dao::QueryValue& value) {
  json::Writer writer;
  WriteQueryData(writer, value);
  // The encoding steps report no errors themselves, so the writer's status is checked once here,
  // before its text is used.
  if (!writer.status().ok()) return writer.status();
  return SuccessDocument(writer.text());
}

}  // namespace vornal::restendpoint
