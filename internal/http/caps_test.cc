// The caps on open connections and running handlers refuse with their stated
// answer and recover once the load ends.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/http/h2_test_client.h"
#include "internal/http/limits_test_support.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace ::vornal::http::testing;  // NOLINT

constexpr uint32_t kRefusedStream = NGHTTP2_REFUSED_STREAM;

class CapsTest : public ::testing::Test {
 protected:
  void Start(size_t max_connections, size_t max_handlers, size_t per_connection,
             DispatchWait dispatch_wait = nullptr) {
    router_.Handle("/hello", [](Request&, ResponseWriter& w) { (void)w.Write("hello"); });
    router_.Handle("/whole", [this](Request& r, ResponseWriter& w) {
      ++started_;
      // Answers without reading, so that a request whose body never ends is answered too.
      (void)w.Write(r.Header("x-body") == "held" ? "late" : "whole");
    });
    router_.Handle("/wait", [this](Request&, ResponseWriter& w) {
      ++waiting_;
      gate_.Wait();
      --waiting_;
      (void)w.Write("done");
    });
    HttpServer::Options options;
    options.limits.max_connection_handlers = per_connection;
    budget_ = std::make_shared<budget::ServerBudget>(max_connections, max_handlers);
    options.budget = budget_;
    options.dispatch_wait = std::move(dispatch_wait);
    server_.emplace(router_, pool_, options);
  }

  uint16_t port() { return server_->port(); }

  // Handler tasks end just after their streams: the first requests after the load may
  // still meet the cap.
  std::string ServedOnceFree(H2TestClient& client) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      int32_t id = client.Request("GET", "/hello");
      if (!client.RunUntil([&]() { return client.stream(id).closed; })) return "";
      if (client.stream(id).close_error != kRefusedStream) return client.stream(id).body;
    }
    return "";
  }

  std::string Get(RawConnection& raw, int ms = 2000) {
    raw.Send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return raw.ReadAll(ms);
  }

  sched::WorkerPool pool_;
  Router router_;
  Gate gate_;
  std::atomic<int> waiting_{0};
  std::atomic<int> started_{0};
  std::shared_ptr<budget::ServerBudget> budget_;
  std::optional<LimitedServer> server_;
};

TEST_F(CapsTest, ConnectionCapPausesAcceptingUntilOneEnds) {
  Start(/*max_connections=*/3, /*max_handlers=*/100, /*per_connection=*/100);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(held.back()->connected());
  }
  ASSERT_TRUE(Eventually([this]() { return server_->server().ConnectionCountForTest() == 3; }));
  // The fourth waits in the listen queue, unanswered.
  RawConnection fourth(port());
  ASSERT_TRUE(fourth.connected());
  fourth.Send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(fourth.ReadAll(300), "");
  held.pop_back();
  EXPECT_THAT(fourth.ReadAll(2000), StartsWith("HTTP/1.1 200 OK"));
}

TEST_F(CapsTest, ProcessHandlerCapRefusesAndRecovers) {
  Start(/*max_connections=*/0, /*max_handlers=*/2, /*per_connection=*/100);
  H2TestClient a(port());
  H2TestClient b(port());
  int32_t first = a.Request("GET", "/wait");
  int32_t second = b.Request("GET", "/wait");
  ASSERT_TRUE(Eventually([&]() {
    a.RunFor(5);
    b.RunFor(5);
    return waiting_.load() == 2;
  }));
  struct Case {
    const char* name;
    bool http2;
  };
  for (const Case& c : {Case{"HTTP/2: REFUSED_STREAM", true}, Case{"HTTP/1.1: 503", false}}) {
    SCOPED_TRACE(c.name);
    if (c.http2) {
      int32_t refused = a.Request("GET", "/hello");
      ASSERT_TRUE(a.RunUntil([&]() { return a.stream(refused).closed; }));
      EXPECT_EQ(a.stream(refused).close_error, kRefusedStream);
    } else {
      RawConnection raw(port());
      EXPECT_THAT(Get(raw), StartsWith("HTTP/1.1 503 Service Unavailable"));
    }
  }
  gate_.Open();
  ASSERT_TRUE(a.RunUntil([&]() { return a.stream(first).closed; }));
  ASSERT_TRUE(b.RunUntil([&]() { return b.stream(second).closed; }));
  EXPECT_EQ(a.stream(first).body, "done");
  // Load gone: served again on both protocols.
  EXPECT_EQ(ServedOnceFree(a), "hello");
  RawConnection raw(port());
  EXPECT_THAT(Get(raw), StartsWith("HTTP/1.1 200 OK"));
}

TEST_F(CapsTest, PerConnectionHandlerCapRefusesOnlyThatConnection) {
  Start(/*max_connections=*/0, /*max_handlers=*/100, /*per_connection=*/2);
  H2TestClient greedy(port());
  std::vector<int32_t> waits = {greedy.Request("GET", "/wait"), greedy.Request("GET", "/wait")};
  ASSERT_TRUE(Eventually([&]() {
    greedy.RunFor(5);
    return waiting_.load() == 2;
  }));
  int32_t refused = greedy.Request("GET", "/hello");
  ASSERT_TRUE(greedy.RunUntil([&]() { return greedy.stream(refused).closed; }));
  EXPECT_EQ(greedy.stream(refused).close_error, kRefusedStream);

  H2TestClient other(port());
  int32_t served = other.Request("GET", "/hello");
  ASSERT_TRUE(other.RunUntil([&]() { return other.stream(served).closed; }));
  EXPECT_EQ(other.stream(served).body, "hello");

  gate_.Open();
  for (int32_t id : waits) {
    ASSERT_TRUE(greedy.RunUntil([&]() { return greedy.stream(id).closed; }));
  }
  ASSERT_TRUE(Eventually([this]() { return waiting_.load() == 0; }));
  EXPECT_EQ(ServedOnceFree(greedy), "hello");
}

// Requests that may wait for their bodies hold no handler task while the body is kept back
// (the flood of body-less gRPC calls), start at once when they come whole, and start anyway
// once the wait is over.
TEST_F(CapsTest, RequestsWaitingForTheirBodiesHoldNoHandler) {
  Start(/*max_connections=*/100, /*max_handlers=*/100, /*per_connection=*/100,
        [](const Request& request) {
          return request.RawPath() == "/whole" ? absl::Milliseconds(1200) : absl::ZeroDuration();
        });
  H2TestClient client(port());
  ASSERT_TRUE(client.connected());
  std::vector<int32_t> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(client.RequestWithFields("POST", "/whole", {{"x-body", "held"}},
                                            /*end_stream=*/false));
  }
  const int32_t whole = client.Request("POST", "/whole", /*body_size=*/10);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.RunUntil([&]() { return client.stream(whole).closed; }));
  EXPECT_EQ(client.stream(whole).body, "whole");
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1000));
  // The held requests run no handler meanwhile.
  EXPECT_TRUE(Eventually([this]() { return budget_->handlers() == 0; }));
  EXPECT_EQ(started_.load(), 1);
  ASSERT_TRUE(client.RunUntil([&]() {
    for (int32_t id : held) {
      if (client.stream(id).body != "late") return false;
    }
    return true;
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1000));
  EXPECT_EQ(started_.load(), 21);
}

}  // namespace
}  // namespace vornal::http
