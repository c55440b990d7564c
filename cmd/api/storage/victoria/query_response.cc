/*
 * Turns the JSON body of a query API answer into the store's value types. DecodeAnswerData parses
 * the body and takes out its "data" member. A listing then goes to DecodeTexts or DecodeLabelSets,
 * while a query goes through DecodeQueryData, IsQueryValueType and DecodeQueryResult, in that
 * order. A null list or label set reads as empty, but a value of the wrong JSON type ends the
 * decoding with an error and no partial result. The functions share no state.
 */
#include "cmd/api/storage/victoria/query_response.h"

#include <cmath>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "pkg/json/reader.h"
#include "pkg/util/status_macros.h"

namespace vornal::victoria {
namespace {

absl::Status DecodeError(std::string_view what) {
  return absl::UnknownError(absl::StrCat("cannot decode ", std::string(what)));
}

// A sample value as the query API writes it: a text holding a decimal number, "NaN",
// "+Inf" or "-Inf".
absl::StatusOr<double> DecodeSampleValue(const nlohmann::json& value) {
  // JSON has no literal for NaN or the infinities, so values come quoted: "1.5" decodes to 1.5,
  // while a bare 1.5 is refused.
  if (!value.is_string()) return DecodeError("sample value: not a text");
  const std::string& text = value.get_ref<const std::string&>();
  const std::string lower = absl::AsciiStrToLower(text);
  if (lower == "nan") return std::nan("");
  if (lower == "+inf" || lower == "inf") return HUGE_VAL;
  if (lower == "-inf") return -HUGE_VAL;
  double number = 0;
  // SimpleAtod succeeds only when the whole text is a number, so "12abc" is an error that quotes
  // the text.
  if (!absl::SimpleAtod(text, &number)) {
    return DecodeError(absl::StrCat("sample value \"", text, "\""));
  }
  return number;
}

// [unix seconds with a fraction, "value"].
absl::StatusOr<dao::SamplePair> DecodeSamplePair(const nlohmann::json& pair) {
  // The size is checked before the elements are read, because operator[] on a const array does no
  // bounds check.
  if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number()) {
    return DecodeError("sample: not a pair of time and value");
  }
  dao::SamplePair sample;
  // Rounding matters because the product can fall just below the whole millisecond: 1.001 * 1000.0
  // is slightly less than 1001, which truncation would turn into 1000.
  sample.timestamp_ms = std::llround(pair[0].get<double>() * 1000.0);
  ASSIGN_OR_RETURN(sample.value, DecodeSampleValue(pair[1]));
  return sample;
}

absl::StatusOr<dao::LabelSet> DecodeLabelSet(const nlohmann::json& labels) {
  dao::LabelSet set;
  // The callers below pass null for a missing "metric", so such a sample gets an empty label set
  // and no error.
  if (labels.is_null()) return set;
  if (!labels.is_object()) return DecodeError("label set: not an object");
  for (const auto& [name, value] : labels.items()) {
    if (!value.is_string()) return DecodeError(absl::StrCat("label \"", name, "\": not a text"));
    set.emplace(name, value.get<std::string>());
  }
  return set;
}

absl::StatusOr<dao::Vector> DecodeVector(const nlohmann::json& result) {
  dao::Vector vector;
  if (result.is_null()) return vector;
  if (!result.is_array()) return DecodeError("vector: not a list");
  for (const nlohmann::json& element : result) {
    if (!element.is_object()) return DecodeError("vector sample: not an object");
    dao::Sample sample;
    ASSIGN_OR_RETURN(sample.metric, DecodeLabelSet(element.value("metric", nlohmann::json())));
    const auto value = element.find("value");
    // Unlike "metric", "value" is required: a vector sample without its point is an error.
    if (value == element.end()) return DecodeError("vector sample: no value");
    ASSIGN_OR_RETURN(sample.point, DecodeSamplePair(*value));
    vector.push_back(std::move(sample));
  }
  return vector;
}

absl::StatusOr<dao::Matrix> DecodeMatrix(const nlohmann::json& result) {
  dao::Matrix matrix;
  if (result.is_null()) return matrix;
  if (!result.is_array()) return DecodeError("matrix: not a list");
  for (const nlohmann::json& element : result) {
    if (!element.is_object()) return DecodeError("matrix series: not an object");
    dao::SampleStream stream;
    ASSIGN_OR_RETURN(stream.metric, DecodeLabelSet(element.value("metric", nlohmann::json())));
    const auto values = element.find("values");
    // A series with missing or null "values" is kept with its labels and no points; one bad pair,
    // however, fails the whole matrix.
    if (values != element.end() && !values->is_null()) {
      if (!values->is_array()) return DecodeError("matrix series values: not a list");
      for (const nlohmann::json& pair : *values) {
        ASSIGN_OR_RETURN(dao::SamplePair point, DecodeSamplePair(pair));
        stream.values.push_back(point);
      }
    }
    matrix.push_back(std::move(stream));
  }
  return matrix;
}

}  // namespace

absl::StatusOr<nlohmann::json> DecodeAnswerData(std::string_view body) {
  // The reader's depth limit keeps the copies and walks of the answer off the end of the stack.
  absl::StatusOr<nlohmann::json> answer = json::Parse(body);
  if (!answer.ok()) return DecodeError("answer: not JSON");
  if (!answer->is_object()) return DecodeError("answer: not an object");
  auto data = answer->find("data");
  // `data` points into the local `answer`, so the subtree can be moved out and is not copied. A
  // missing member becomes null, which the decoders of "data" read as empty.
  return data == answer->end() ? nlohmann::json() : std::move(*data);
}

absl::StatusOr<std::vector<std::string>> DecodeTexts(const nlohmann::json& data) {
  std::vector<std::string> texts;
  if (data.is_null()) return texts;
  if (!data.is_array()) return DecodeError("data: not a list");
  for (const nlohmann::json& text : data) {
    if (!text.is_string()) return DecodeError("data: an element is not a text");
    texts.push_back(text.get<std::string>());
  }
  return texts;
}

absl::StatusOr<std::vector<dao::LabelSet>> DecodeLabelSets(const nlohmann::json& data) {
  std::vector<dao::LabelSet> sets;
  if (data.is_null()) return sets;
  if (!data.is_array()) return DecodeError("data: not a list");
  for (const nlohmann::json& labels : data) {
    ASSIGN_OR_RETURN(dao::LabelSet set, DecodeLabelSet(labels));
    sets.push_back(std::move(set));
  }
  return sets;
}

absl::StatusOr<QueryData> DecodeQueryData(const nlohmann::json& data) {
  QueryData query_data;
  if (data.is_null()) return query_data;
  if (!data.is_object()) return DecodeError("data: not an object");
  const auto type = data.find("resultType");
  // A missing or null type leaves result_type empty, which IsQueryValueType then refuses.
  if (type != data.end() && !type->is_null()) {
    if (!type->is_string()) return DecodeError("resultType: not a text");
    query_data.result_type = type->get<std::string>();
  }
  // A missing "result" becomes null: DecodeVector and DecodeMatrix read that as empty,
  // DecodeSamplePair as an error.
  query_data.result = data.value("result", nlohmann::json());
  return query_data;
}

// Must name the same types as DecodeQueryResult handles, since a type added only here would be
// decoded there as a matrix.
bool IsQueryValueType(std::string_view result_type) {
  return result_type == "scalar" || result_type == "vector" || result_type == "matrix";
}

absl::StatusOr<dao::QueryValue> DecodeQueryResult(std::string_view result_type,
                                                  const nlohmann::json& result) {
  if (result_type == "scalar") {
    ASSIGN_OR_RETURN(dao::SamplePair point, DecodeSamplePair(result));
    return dao::QueryValue(dao::Scalar{point});
  }
  if (result_type == "vector") {
    ASSIGN_OR_RETURN(dao::Vector vector, DecodeVector(result));
    return dao::QueryValue(std::move(vector));
  }
  // Under the precondition only "matrix" is left, so the type is not compared again.
  ASSIGN_OR_RETURN(dao::Matrix matrix, DecodeMatrix(result));
  return dao::QueryValue(std::move(matrix));
}

}  // namespace vornal::victoria
