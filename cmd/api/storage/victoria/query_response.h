#ifndef VORNAL_CMD_API_STORAGE_VICTORIA_QUERY_RESPONSE_H_
#define VORNAL_CMD_API_STORAGE_VICTORIA_QUERY_RESPONSE_H_

// Decoding of the answers of the Prometheus-style query API: a JSON object whose "data"
// member holds the result. "status" is not looked at; an answer's HTTP status says whether
// it failed.
//
// Errors are Unknown statuses whose text says what did not fit.

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/query_value.h"
#include "nlohmann/json.hpp"

namespace vornal::victoria {

// The "data" member of an answer body (null when it has none).
absl::StatusOr<nlohmann::json> DecodeAnswerData(std::string_view body);

// "data" of the label-name and label-value listings: a list of texts (null: none).
absl::StatusOr<std::vector<std::string>> DecodeTexts(const nlohmann::json& data);

// "data" of the series listing: a list of label sets (null: none).
absl::StatusOr<std::vector<dao::LabelSet>> DecodeLabelSets(const nlohmann::json& data);

// "data" of an instant or range query.
struct QueryData {
  std::string result_type;
  nlohmann::json result;
};
absl::StatusOr<QueryData> DecodeQueryData(const nlohmann::json& data);

// "result" of a query whose result type is "scalar", "vector" or "matrix".
// REQUIRES: IsQueryValueType(result_type).
absl::StatusOr<dao::QueryValue> DecodeQueryResult(std::string_view result_type,
                                                  const nlohmann::json& result);
bool IsQueryValueType(std::string_view result_type);

}  // namespace vornal::victoria

#endif  // VORNAL_CMD_API_STORAGE_VICTORIA_QUERY_RESPONSE_H_
