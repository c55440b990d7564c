/*
 * Wraps a metrics store so that stream tests can watch and steer its range queries, passing the
 * other calls straight to the wrapped store. QueryRange records each call, waits for the set
 * delay, then returns the script's answer or, when there is none, the store's. One mutex guards
 * the script, the delay and the recorded calls, so tests may change and read them while queries
 * run on other threads.
 */
#include "tests/rest/scripted_metrics_dao.h"

#include <utility>

#include "absl/time/clock.h"

namespace vornal::resttest {

void ScriptedMetricsDAO::SetOverride(Override answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  override_ = std::move(answer);
}

void ScriptedMetricsDAO::SetDelay(absl::Duration delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_ = delay;
}

// A query that has already copied the script and the delay finishes with them; only later queries
// see the cleared state.
void ScriptedMetricsDAO::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  override_ = nullptr;
  delay_ = absl::ZeroDuration();
  calls_.clear();
}

std::vector<ScriptedMetricsDAO::RangeCall> ScriptedMetricsDAO::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<ScriptedMetricsDAO::RangeCall> ScriptedMetricsDAO::CallsScopedTo(
    const std::string& value) {
  std::vector<RangeCall> out;
  // Calls() returns a copy, so moving elements out of it leaves the recorded list whole.
  for (RangeCall& call : Calls()) {
    if (call.label_value == value) out.push_back(std::move(call));
  }
  return out;
}

absl::Status ScriptedMetricsDAO::Create(const grpc::CallContext& ctx,
                                        const agent::v1::MetricFamily& family) {
  return inner_.Create(ctx, family);
}

absl::Status ScriptedMetricsDAO::CreateMultiple(
    const grpc::CallContext& ctx, const std::vector<agent::v1::MetricFamily>& families) {
  return inner_.CreateMultiple(ctx, families);
}

absl::StatusOr<std::vector<std::string>> ScriptedMetricsDAO::LabelNames(
    const grpc::CallContext& ctx, const std::vector<std::string>& matches,
    const std::string& start_time, const std::string& end_time) {
  return inner_.LabelNames(ctx, matches, start_time, end_time);
}

absl::StatusOr<std::vector<std::string>> ScriptedMetricsDAO::LabelValues(
    const grpc::CallContext& ctx, const std::string& label, const std::vector<std::string>& matches,
    const std::string& start_time, const std::string& end_time) {
  return inner_.LabelValues(ctx, label, matches, start_time, end_time);
}

absl::StatusOr<dao::QueryValue> ScriptedMetricsDAO::Query(const grpc::CallContext& ctx,
                                                          const std::string& query,
                                                          const std::string& time,
                                                          const std::string& label_name,
                                                          const std::string& label_value) {
  return inner_.Query(ctx, query, time, label_name, label_value);
}

absl::StatusOr<dao::QueryValue> ScriptedMetricsDAO::QueryRange(
    const grpc::CallContext& ctx, const std::string& query, const std::string& start_time,
    const std::string& end_time, const std::string& step, const std::string& label_name,
    const std::string& label_value) {
  const RangeCall call{query, start_time, end_time, step, label_name, label_value};
  Override answer;
  absl::Duration delay;
  {
    // The lock covers only recording and copying. Sleeping or running the script under it would
    // make concurrent queries wait for each other, and a script that calls Calls() would deadlock.
    // Recording first lets a test see a query that is still delayed.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    answer = override_;
    delay = delay_;
  }
  if (delay > absl::ZeroDuration()) absl::SleepFor(delay);
  // An unset script is an empty std::function, which must not be called; one that returns nullopt
  // falls through to the store.
  if (answer) {
    if (std::optional<absl::StatusOr<dao::QueryValue>> given = answer(call)) return *given;
  }
  return inner_.QueryRange(ctx, query, start_time, end_time, step, label_name, label_value);
}

absl::StatusOr<std::vector<dao::LabelSet>> ScriptedMetricsDAO::Series(
    const grpc::CallContext& ctx, const std::vector<std::string>& matches,
    const std::string& start_time, const std::string& end_time, const std::string& label_name,
    const std::string& label_value) {
  return inner_.Series(ctx, matches, start_time, end_time, label_name, label_value);
}

}  // namespace vornal::resttest
