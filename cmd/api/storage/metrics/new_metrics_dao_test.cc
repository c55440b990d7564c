#include "cmd/api/storage/metrics/new_metrics_dao.h"

#include <string>

#include "cmd/api/storage/influx/influx_metrics_dao.h"
#include "cmd/api/storage/victoria/victoria_metrics_dao.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/httpclient/loopback_http_server.h"
#include "pkg/log/captured_log.h"
#include "tests/fixtures/servers.h"

namespace vornal::metrics {
namespace {

TEST(NewMetricsDAOTest, ChoosesTheStoreByScheme) {
  {
    log::CapturedLog captured;
    EXPECT_EQ(NewMetricsDAO(""), nullptr);
    EXPECT_TRUE(captured.Contains(
        "level=info msg=\"No metrics store is defined; metrics storage services will be "
        "unavailable\""));
  }
  const std::string victoria = testing::VictoriaUrl();
  const std::unique_ptr<dao::MetricsDAO> victoria_store =
      NewMetricsDAO("victoriametrics://" + victoria.substr(victoria.find("://") + 3));
  EXPECT_NE(dynamic_cast<victoria::VictoriaMetricsDAO*>(victoria_store.get()), nullptr);

  httpclient::LoopbackHttpServer influx([](const httpclient::ReceivedRequest&) {
    return httpclient::CannedResponse{200, "OK", {}, R"({"status":"pass"})"};
  });
  const std::unique_ptr<dao::MetricsDAO> influx_store =
      NewMetricsDAO("influx://token@127.0.0.1:" + std::to_string(influx.port()) + "/org");
  EXPECT_NE(dynamic_cast<influx::InfluxMetricsDAO*>(influx_store.get()), nullptr);
}

TEST(NewMetricsDAODeathTest, RefusesWhatNamesNoStore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* setting;
    const char* line;
  };
  const Case kCases[] = {
      {"victoriametrics://user:s3cret@host:port/",
       "level=fatal msg=\"Failed parsing metrics store URL\" error="},
      {"not a url", "level=fatal msg=\"Failed parsing metrics store URL\" error="},
      {"redis://127.0.0.1:6379", "level=fatal msg=\"Unsupported metrics store url scheme: redis\""},
      {"http://127.0.0.1:8428", "level=fatal msg=\"Unsupported metrics store url scheme: http\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EXIT(NewMetricsDAO(c.setting), ::testing::ExitedWithCode(1), c.line);
  }
}

}  // namespace
}  // namespace vornal::metrics
