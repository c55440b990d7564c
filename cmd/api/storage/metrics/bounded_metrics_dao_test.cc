#include "cmd/api/storage/metrics/bounded_metrics_dao.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "internal/grpc/call_context.h"
#include "internal/middleware/grpc_authorization_middleware.h"
#include "vornal/agent/v1/prometheus.pb.h"

namespace vornal::metrics {
namespace {

// Counts what reaches the store; a range query waits until it is let through.
class CountingStore : public dao::MetricsDAO {
 public:
  absl::Status Create(const grpc::CallContext&, const agent::v1::MetricFamily&) override {
    return absl::OkStatus();
  }
  absl::Status CreateMultiple(const grpc::CallContext&,
                              const std::vector<agent::v1::MetricFamily>&) override {
    ++writes;
    return absl::OkStatus();
  }
  absl::StatusOr<std::vector<std::string>> LabelNames(const grpc::CallContext&,
                                                      const std::vector<std::string>&,
                                                      const std::string&,
                                                      const std::string&) override {
    return std::vector<std::string>{};
  }
  absl::StatusOr<std::vector<std::string>> LabelValues(const grpc::CallContext&, const std::string&,
                                                       const std::vector<std::string>&,
                                                       const std::string&,
                                                       const std::string&) override {
    return std::vector<std::string>{};
  }
  absl::StatusOr<dao::QueryValue> Query(const grpc::CallContext&, const std::string&,
                                        const std::string&, const std::string&,
                                        const std::string&) override {
    const int now = ++running;
    for (int seen = max_running.load();
         now > seen && !max_running.compare_exchange_weak(seen, now);) {
    }
    release.WaitForNotification();
    --running;
    return dao::QueryValue{};
  }
  absl::StatusOr<dao::QueryValue> QueryRange(const grpc::CallContext&, const std::string&,
                                             const std::string&, const std::string&,
                                             const std::string&, const std::string&,
                                             const std::string&) override {
    ++ranges;
    return dao::QueryValue{};
  }
  absl::StatusOr<std::vector<dao::LabelSet>> Series(const grpc::CallContext&,
                                                    const std::vector<std::string>&,
                                                    const std::string&, const std::string&,
                                                    const std::string&,
                                                    const std::string&) override {
    return std::vector<dao::LabelSet>{};
  }

  std::atomic<int> writes{0}, ranges{0}, running{0}, max_running{0};
  absl::Notification release;
};

TEST(BoundedMetricsDAOTest, PointsOfARangeQuery) {
  const absl::Time now = absl::FromUnixSeconds(1700000000);
  struct Case {
    const char* name;
    std::string start, end, step;
    std::optional<double> want;
  };
  const Case kCases[] = {
      {"unix seconds", "1699990000", "1700000000", "10", 1000},
      {"durations", "-1h", "now", "1m", 60},
      {"empty end and step", "-10h", "", "", 120},
      {"compound step", "1699996400", "1700000000", "1m30s", 40},
      {"RFC 3339", "2023-11-14T21:13:20Z", "2023-11-14T22:13:20Z", "0.5", 7200},
      {"end before start", "1700000000", "1690000000", "1", 0},
      {"unknown unit", "-1h", "", "1fortnight", std::nullopt},
      {"zero step", "-1h", "", "0", std::nullopt},
      {"no start", "", "", "1", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BoundedMetricsDAO::PointsOf(c.start, c.end, c.step, now), c.want);
  }
}

TEST(BoundedMetricsDAOTest, RefusesTooManyPointsBeforeTheStore) {
  auto owned = std::make_unique<CountingStore>();
  CountingStore& store = *owned;
  BoundedMetricsDAO bounded(std::move(owned), {.max_points = 11000});
  const grpc::CallContext ctx;
  const absl::StatusOr<dao::QueryValue> refused =
      bounded.QueryRange(ctx, "up", "-1y", "now", "1s", "vornal_userId", "u1");
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(refused.status().message(),
            "exceeded maximum resolution of 11000 points per timeseries. Try decreasing the query "
            "resolution (?step=XX)");
  EXPECT_TRUE(bounded.QueryRange(ctx, "up", "-1h", "now", "1s", "vornal_userId", "u1").ok());
  EXPECT_EQ(store.ranges.load(), 1);
}

TEST(BoundedMetricsDAOTest, OneUsersQueriesRunAtMostTheirShareAtOnce) {
  auto owned = std::make_unique<CountingStore>();
  CountingStore& store = *owned;
  BoundedMetricsDAO bounded(std::move(owned), {.queries_per_user = 2});
  const grpc::CallContext ctx;
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] { (void)bounded.Query(ctx, "up", "", "vornal_userId", "hog"); });
  }
  const absl::Time deadline = absl::Now() + absl::Seconds(5);
  while (store.running.load() < 2 && absl::Now() < deadline) absl::SleepFor(absl::Milliseconds(1));
  absl::SleepFor(absl::Milliseconds(50));
  EXPECT_EQ(store.running.load(), 2);
  store.release.Notify();
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(store.max_running.load(), 2);
}

// A query waiting for a slot leaves the line when its call is cancelled, and answers the call's
// status; the slot it waited for goes to the next.
TEST(BoundedMetricsDAOTest, AWaitingQueryWhoseCallIsCancelledLeavesTheLine) {
  auto owned = std::make_unique<CountingStore>();
  CountingStore& store = *owned;
  BoundedMetricsDAO bounded(std::move(owned), {.query_slots = 1});
  const grpc::CallContext running_ctx;
  std::thread running([&] { (void)bounded.Query(running_ctx, "up", "", "vornal_userId", "a"); });
  const absl::Time deadline = absl::Now() + absl::Seconds(5);
  while (store.running.load() < 1 && absl::Now() < deadline) absl::SleepFor(absl::Milliseconds(1));
  const grpc::CallContext leaving;
  std::thread canceller([&leaving] {
    absl::SleepFor(absl::Milliseconds(50));
    leaving.Cancel(absl::CancelledError("client left"));
  });
  const absl::StatusOr<dao::QueryValue> left =
      bounded.Query(leaving, "up", "", "vornal_userId", "b");
  EXPECT_EQ(left.status().code(), absl::StatusCode::kCancelled);
  canceller.join();
  store.release.Notify();
  running.join();
  EXPECT_TRUE(bounded.Query(running_ctx, "up", "", "vornal_userId", "b").ok());
  EXPECT_EQ(store.max_running.load(), 1);
}

TEST(BoundedMetricsDAOTest, ReportsPastTheSeriesBoundOrTheRateAreRefused) {
  auto owned = std::make_unique<CountingStore>();
  CountingStore& store = *owned;
  BoundedMetricsDAO bounded(std::move(owned),
                            {.max_series_per_report = 100, .series_per_user_per_sec = 10});
  const grpc::CallContext alice =
      grpc::CallContext().WithValue(middleware::kCurrentUserIDKey, std::string("alice"));
  const grpc::CallContext bob =
      grpc::CallContext().WithValue(middleware::kCurrentUserIDKey, std::string("bob"));
  const auto report = [](int series) {
    std::vector<agent::v1::MetricFamily> families(1);
    for (int i = 0; i < series; ++i) families[0].add_metrics();
    return families;
  };
  const absl::Status too_big = bounded.CreateMultiple(alice, report(101));
  EXPECT_EQ(too_big.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(too_big.message(),
            "A metrics report of 101 series is past the bound of 100 series a report");
  // Ten seconds' worth at once, then no more.
  EXPECT_TRUE(bounded.CreateMultiple(alice, report(100)).ok());
  const absl::Status too_fast = bounded.CreateMultiple(alice, report(10));
  EXPECT_EQ(too_fast.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(too_fast.message(),
            "Metrics of this user are coming faster than 10 series a second; try again later");
  EXPECT_TRUE(bounded.CreateMultiple(bob, report(100)).ok()) << "another user's share";
  EXPECT_EQ(store.writes.load(), 2);
}

// The defaults admit one owner's fleet at the deployment's sizing (10,000 agents reporting 500
// series every 10 s) over several periods, and the largest report a 4 MiB message can carry.
TEST(BoundedMetricsDAOTest, TheDefaultsAdmitOneOwnersFleetAndAnyReportOfTheAgentApi) {
  auto owned = std::make_unique<CountingStore>();
  CountingStore& store = *owned;
  BoundedMetricsDAO bounded(std::move(owned), MetricsBounds{});
  const grpc::CallContext owner =
      grpc::CallContext().WithValue(middleware::kCurrentUserIDKey, std::string("owner"));
  std::vector<agent::v1::MetricFamily> report(1);
  for (int i = 0; i < 500; ++i) report[0].add_metrics();
  constexpr int kAgents = 10000;
  // Two periods' reports with no time between them, harder than their spread over 20 s: the
  // burst holds ten seconds of a rate twice the fleet's, which the next periods find refilled.
  constexpr int kPeriods = 2;
  int refused = 0;
  for (int period = 0; period < kPeriods; ++period) {
    for (int agent = 0; agent < kAgents; ++agent) {
      refused += bounded.CreateMultiple(owner, report).ok() ? 0 : 1;
    }
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(store.writes.load(), kAgents * kPeriods);

  // An empty series is the smallest a report can hold: two bytes on the wire.
  agent::v1::MetricFamily family;
  family.add_metrics();
  family.add_metrics();
  const size_t per_series = family.ByteSizeLong() / 2;
  EXPECT_EQ(per_series, 2u);
  EXPECT_GE(MetricsBounds{}.max_series_per_report, (size_t{4} << 20) / per_series);
}

}  // namespace
}  // namespace vornal::metrics
