/*
 * Wraps another metrics DAO and applies limits before passing calls on. Instant queries, range
 * queries and series lookups first take a Turn, which stands for a place under the user's cap and
 * a slot shared by all holders, and keep it until the store has answered. Multi-family reports are
 * checked for size and then against a per-user token bucket. Single-family writes and label
 * listings go straight to the store. The running counts and the buckets are each guarded by their
 * own mutex.
 */
#include "cmd/api/storage/metrics/bounded_metrics_dao.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/budget/holder.h"
#include "internal/grpc/call_context.h"
#include "internal/middleware/grpc_authorization_middleware.h"
#include "internal/sched/cancellation.h"
#include "internal/sched/spin_budget.h"
#include "vornal/agent/v1/prometheus.pb.h"

namespace vornal::metrics {
namespace {

bool ParseDouble(std::string_view text, double* out) {
  return absl::SimpleAtod(absl::string_view(text.data(), text.size()), out);
}

// A Prometheus duration ("1h30m", "15s", "500ms", "2d"), or plain seconds ("15", "0.5").
std::optional<double> SecondsOf(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double plain = 0;
  // Plain numbers are tried first, so "0.5" is half a second; the loop below reads whole digits
  // only and refuses "1.5h".
  if (ParseDouble(text, &plain)) return plain;
  double seconds = 0;
  size_t i = 0;
  while (i < text.size()) {
    const size_t digits = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // Every round must begin with a digit, which refuses a unit without a number and also ensures
    // that the loop moves forward.
    if (i == digits) return std::nullopt;
    double number = 0;
    if (!ParseDouble(text.substr(digits, i - digits), &number)) return std::nullopt;
    const size_t unit_start = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    // The whole run of letters is taken as the unit, so "500ms" is read as milliseconds and not as
    // minutes followed by a stray "s".
    const std::string_view unit = text.substr(unit_start, i - unit_start);
    double scale;
    if (unit == "ms") {
      scale = 0.001;
    } else if (unit == "s") {
      scale = 1;
    } else if (unit == "m") {
      scale = 60;
    } else if (unit == "h") {
      scale = 3600;
    } else if (unit == "d") {
      scale = 86400;
    } else if (unit == "w") {
      scale = 7 * 86400;
    } else if (unit == "y") {
      scale = 365 * 86400;
    } else {
      return std::nullopt;
    }
    // The parts add up: "1h30m" gives 1 * 3600 + 30 * 60 = 5400 seconds.
    seconds += number * scale;
  }
  return seconds;
}

// A query time as Unix seconds.
std::optional<double> TimeOf(std::string_view text, absl::Time now) {
  const double now_seconds = absl::ToDoubleSeconds(now - absl::UnixEpoch());
  if (text.empty() || text == "now") return now_seconds;
  double unix_seconds = 0;
  if (ParseDouble(text, &unix_seconds)) return unix_seconds;
  // Plain numbers have returned already, so "-5" is a Unix time just before the epoch, while "-1h"
  // lands here and means one hour before now.
  if (text.front() == '-') {
    const std::optional<double> ago = SecondsOf(text.substr(1));
    if (!ago.has_value()) return std::nullopt;
    return now_seconds - *ago;
  }
  absl::Time parsed;
  std::string error;
  if (absl::ParseTime(absl::RFC3339_full, std::string(text), &parsed, &error)) {
    return absl::ToDoubleSeconds(parsed - absl::UnixEpoch());
  }
  return std::nullopt;
}

// The Prometheus API's own refusal, so that clients written for it recognise it.
absl::Status TooManyPoints(uint64_t max_points) {
  return absl::InvalidArgumentError(
      absl::StrCat("exceeded maximum resolution of ", max_points,
                   " points per timeseries. Try decreasing the query resolution (?step=XX)"));
}

// The client's refusal of an answer past its bound, in words for the caller (the client's own
// text names the store's address).
template <typename T>
absl::StatusOr<T> ClearAnswerError(absl::StatusOr<T> answer, size_t max_answer_mib) {
  // Only ResourceExhausted is reworded; answers and other errors pass through unchanged.
  if (answer.ok() || !absl::IsResourceExhausted(answer.status())) return answer;
  return absl::ResourceExhaustedError(
      absl::StrCat("The answer to this metrics query exceeds ", max_answer_mib,
                   " MiB; ask for fewer series or a shorter range"));
}

}  // namespace

// With no slot count configured, the shared slots follow the cores at eight each, kept between 32
// and 128: 2 cores give 32, 8 give 64 and 32 give 128.
BoundedMetricsDAO::BoundedMetricsDAO(std::unique_ptr<dao::MetricsDAO> store, MetricsBounds bounds)
    : store_(std::move(store)),
      bounds_(bounds),
      slots_(budget::FairShare::Shaped(
          bounds.query_slots > 0
              ? bounds.query_slots
              : static_cast<size_t>(std::clamp(8 * sched::AvailableCores(), 32, 128)))) {}

// Estimates how many steps a range query covers: from 0 to 3600 with step "15" is 240. No value
// means that the estimate cannot be made, and QueryRange then leaves the query to the store. Both
// ends are read against the same `now`, so a range from "-1h" to "now" is exactly 3600 seconds
// long.
std::optional<double> BoundedMetricsDAO::PointsOf(const std::string& start, const std::string& end,
                                                  const std::string& step, absl::Time now) {
  if (start.empty()) return std::nullopt;
  const std::optional<double> from = TimeOf(start, now);
  const std::optional<double> to = TimeOf(end, now);
  // A missing step counts as 300 seconds.
  const std::optional<double> every = step.empty() ? std::optional<double>(300) : SecondsOf(step);
  if (!from.has_value() || !to.has_value() || !every.has_value()) return std::nullopt;
  // Keeps the division below from running with a zero or negative step.
  if (*every <= 0) return std::nullopt;
  // A range that ends before it starts has no points, so it never exceeds the bound.
  if (*to < *from) return 0;
  return (*to - *from) / *every;
}

// Gives back what WaitForTurn took: first the shared slot, then the place under the user's cap.
// Waiters are woken after the count has dropped and the lock is released, so they see the new
// count and can take the mutex.
BoundedMetricsDAO::Turn::~Turn() {
  slot_.Reset();
  // Null when the query had no user or no cap was configured; there is then no count to lower.
  if (capped_ == nullptr) return;
  {
    const std::lock_guard<std::mutex> lock(capped_->mu_);
    const auto it = capped_->running_.find(user_);
    // Entries are erased at zero, so the map holds only users with a query running or waiting for
    // a slot.
    if (it != capped_->running_.end() && --it->second == 0) capped_->running_.erase(it);
  }
  capped_->turn_ended_.NotifyAll();
}

// Admits a query in two steps: a place under its user's cap, then one of the shared slots. The
// place is taken first, so a user's queries that are still waiting for a slot count against the
// cap as well. On success `turn` owns both and must live as long as the store call; on failure it
// is left empty.
absl::Status BoundedMetricsDAO::WaitForTurn(const grpc::CallContext& ctx, const std::string& user,
                                            std::optional<Turn>& turn) {
  BoundedMetricsDAO* capped = nullptr;
  if (!user.empty() && bounds_.queries_per_user > 0) {
    std::unique_lock<std::mutex> lock(mu_);
    turn_ended_.Wait(lock, [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
      const auto it = running_.find(user);
      return it == running_.end() || it->second < bounds_.queries_per_user;
    });
    // Counted under the same lock that checked the cap, so two queries cannot both take the last
    // place.
    ++running_[user];
    capped = this;
  }
  // Queries without a user share the server's own holder in the slot queue.
  const budget::HolderId holder =
      user.empty() ? budget::kServerHolder : budget::HolderOfAccount(user);
  // A query whose caller left leaves the line at once.
  sched::Cancellation left;
  const uint64_t on_cancel = ctx.AddCancelCallback([&left] { left.Cancel(); });
  // A call without a deadline waits with the latest time point as its limit, so only a slot or a
  // cancellation ends the wait.
  const bool granted = slots_.Acquire(
      holder, 1, ctx.deadline().value_or(budget::FairShare::Clock::time_point::max()), left);
  // The callback refers to the local `left`, so it has to be removed before this function returns.
  ctx.RemoveCancelCallback(on_cancel);
  // The turn takes the place under the cap either way; reset, it gives it back.
  turn.emplace(capped, user, granted ? budget::FairLease(slots_, holder, 1) : budget::FairLease());
  if (granted) return absl::OkStatus();
  turn.reset();
  // A cancelled call reports its own status; any other refusal by the slots is put down to the
  // deadline.
  if (absl::Status why = ctx.CancellationStatus(); !why.ok()) return why;
  return absl::DeadlineExceededError("The call's deadline passed while its metrics query waited");
}

absl::Status BoundedMetricsDAO::Create(const grpc::CallContext& ctx,
                                       const agent::v1::MetricFamily& family) {
  return store_->Create(ctx, family);
}

// Accepts or refuses a report as a whole before the store sees any of it. The size bound comes
// first, so an oversized report uses up none of the user's intake.
absl::Status BoundedMetricsDAO::CreateMultiple(
    const grpc::CallContext& ctx, const std::vector<agent::v1::MetricFamily>& families) {
  uint64_t series = 0;
  for (const agent::v1::MetricFamily& family : families) series += family.metrics_size();
  if (series > bounds_.max_series_per_report) {
    return absl::ResourceExhaustedError(
        absl::StrCat("A metrics report of ", series, " series is past the bound of ",
                     bounds_.max_series_per_report, " series a report"));
  }
  // The rate applies only when the call context carries a user id; other reports are held to the
  // size bound alone.
  const std::string* user = ctx.ValueAs<std::string>(middleware::kCurrentUserIDKey);
  if (user != nullptr && !user->empty() && !TakeIntake(*user, series)) {
    return absl::ResourceExhaustedError(absl::StrCat("Metrics of this user are coming faster than ",
                                                     bounds_.series_per_user_per_sec,
                                                     " series a second; try again later"));
  }
  return store_->CreateMultiple(ctx, families);
}

// A token bucket per user, where one series costs one token. It holds ten seconds' worth: at a
// rate of 100 the capacity is 1000, a report of 300 leaves 700, and two seconds later there are
// 900. A rate of 0 turns the limit off.
bool BoundedMetricsDAO::TakeIntake(const std::string& user, uint64_t series) {
  if (bounds_.series_per_user_per_sec == 0) return true;
  const double rate = static_cast<double>(bounds_.series_per_user_per_sec);
  const double capacity = 10 * rate;
  const absl::Time now = absl::Now();
  absl::MutexLock lock(&intake_mu_);
  // The sweep visits every bucket, so it runs only once the map has grown past this size.
  if (intake_.size() > 4096) {
    // Forget the users whose buckets have filled up again: they are as new ones.
    for (auto it = intake_.begin(); it != intake_.end();) {
      if (it->second.tokens + absl::ToDoubleSeconds(now - it->second.filled) * rate >= capacity) {
        // The iterator steps on before the erase invalidates the element it pointed to.
        intake_.erase(it++);
      } else {
        ++it;
      }
    }
  }
  // A new user starts with a full bucket, so a first burst of up to ten seconds' worth passes.
  auto [it, added] = intake_.try_emplace(user, Bucket{capacity, now});
  Bucket& bucket = it->second;
  if (!added) {
    bucket.tokens =
        std::min(capacity, bucket.tokens + absl::ToDoubleSeconds(now - bucket.filled) * rate);
    bucket.filled = now;
  }
  // A refused report takes no tokens, so the refill so far is kept for the next try.
  if (bucket.tokens < static_cast<double>(series)) return false;
  bucket.tokens -= static_cast<double>(series);
  return true;
}

absl::StatusOr<std::vector<std::string>> BoundedMetricsDAO::LabelNames(
    const grpc::CallContext& ctx, const std::vector<std::string>& matches,
    const std::string& start_time, const std::string& end_time) {
  return store_->LabelNames(ctx, matches, start_time, end_time);
}

absl::StatusOr<std::vector<std::string>> BoundedMetricsDAO::LabelValues(
    const grpc::CallContext& ctx, const std::string& label, const std::vector<std::string>& matches,
    const std::string& start_time, const std::string& end_time) {
  return store_->LabelValues(ctx, label, matches, start_time, end_time);
}

absl::StatusOr<dao::QueryValue> BoundedMetricsDAO::Query(const grpc::CallContext& ctx,
                                                         const std::string& query,
                                                         const std::string& time,
                                                         const std::string& label_name,
                                                         const std::string& label_value) {
  // Declared before the store call so that its destructor frees the place and the slot only after
  // the answer is complete, on errors too.
  std::optional<Turn> turn;
  if (absl::Status waited =
          WaitForTurn(ctx, label_name.empty() ? std::string() : label_value, turn);
      !waited.ok()) {
    return waited;
  }
  return ClearAnswerError(store_->Query(ctx, query, time, label_name, label_value),
                          bounds_.max_answer_mib);
}

absl::StatusOr<dao::QueryValue> BoundedMetricsDAO::QueryRange(
    const grpc::CallContext& ctx, const std::string& query, const std::string& start_time,
    const std::string& end_time, const std::string& step, const std::string& label_name,
    const std::string& label_value) {
  // Checked before waiting for a turn, so a query that is too fine takes no slot. It applies only
  // to queries limited to a label, and a bound of 0 turns it off.
  if (!label_name.empty() && bounds_.max_points > 0) {
    const std::optional<double> points = PointsOf(start_time, end_time, step, absl::Now());
    // With a bound of 200, the 240 steps of an hour at 15 seconds are refused, while an hour at 60
    // seconds has 60 and passes.
    if (points.has_value() && *points > static_cast<double>(bounds_.max_points)) {
      return TooManyPoints(bounds_.max_points);
    }
  }
  std::optional<Turn> turn;
  if (absl::Status waited =
          WaitForTurn(ctx, label_name.empty() ? std::string() : label_value, turn);
      !waited.ok()) {
    return waited;
  }
  return ClearAnswerError(
      store_->QueryRange(ctx, query, start_time, end_time, step, label_name, label_value),
      bounds_.max_answer_mib);
}

absl::StatusOr<std::vector<dao::LabelSet>> BoundedMetricsDAO::Series(
    const grpc::CallContext& ctx, const std::vector<std::string>& matches,
    const std::string& start_time, const std::string& end_time, const std::string& label_name,
    const std::string& label_value) {
  // Series lookups wait in the same line as queries and count against the same per-user cap.
  std::optional<Turn> turn;
  if (absl::Status waited =
          WaitForTurn(ctx, label_name.empty() ? std::string() : label_value, turn);
      !waited.ok()) {
    return waited;
  }
  return ClearAnswerError(
      store_->Series(ctx, matches, start_time, end_time, label_name, label_value),
      bounds_.max_answer_mib);
}

}  // namespace vornal::metrics
