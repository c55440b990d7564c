#ifndef VORNAL_CMD_API_STORAGE_DAO_QUERY_VALUE_H_
#define VORNAL_CMD_API_STORAGE_DAO_QUERY_VALUE_H_

// Answers of the metrics store's queries, in the Prometheus data model.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace vornal::dao {

// Label names to label values; the metric name, when a series has one, under "__name__".
using LabelSet = std::map<std::string, std::string>;

// One value at one instant. Values may be NaN or infinite.
struct SamplePair {
  std::int64_t timestamp_ms = 0;  // milliseconds since the Unix epoch
  double value = 0;
};

// The result of a query that yields a single number.
struct Scalar {
  SamplePair point;
};

// One series of an instant vector: its labels and its value at the query's instant.
struct Sample {
  LabelSet metric;
  SamplePair point;
};

// One series of a range result: its labels and its values in time order.
struct SampleStream {
  LabelSet metric;
  std::vector<SamplePair> values;
};

using Vector = std::vector<Sample>;
using Matrix = std::vector<SampleStream>;

// What an instant or range query answers.
using QueryValue = std::variant<Scalar, Vector, Matrix>;

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_QUERY_VALUE_H_
