// A request body must keep coming at a minimum rate, on either protocol, except while the
// server itself holds it back; and HTTP/2 requests waiting for their bodies count against
// their connection's handlers.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/budget/held_bytes.h"
#include "internal/http/h2_test_client.h"
#include "internal/http/limits_test_support.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/http/server_core.h"

namespace vornal::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace ::vornal::http::testing;  // NOLINT
using Clock = std::chrono::steady_clock;

// A body may bring nothing for 1 s, and must average 8 KiB a second over each second once it
// brought 16 KiB or its first second passed.
constexpr auto kWindow = std::chrono::seconds(1);
constexpr size_t kMinRate = 8 * 1024;

// Reads the whole body; answers how much came, or why it did not.
void ReadWhole(Request& r, ResponseWriter& w) {
  char buf[16 * 1024];
  size_t total = 0;
  while (true) {
    absl::StatusOr<size_t> n = r.ReadBody(buf, sizeof(buf));
    if (!n.ok()) {
      (void)w.Write(absl::StrCat("failed ", n.status().ToString()));
      return;
    }
    if (*n == 0) break;
    total += *n;
  }
  (void)w.Write(absl::StrCat("read ", total));
}

std::string StatusOf(H2TestClient::Stream& stream) {
  for (const auto& [name, value] : stream.headers) {
    if (name == ":status") return value;
  }
  return "";
}

class BodyPaceTest : public ::testing::Test {
 protected:
  void Start(size_t per_connection = 100) {
    router_.Handle("/hello", [](Request&, ResponseWriter& w) { (void)w.Write("hello"); });
    router_.Handle("/upload", ReadWhole);
    // Reads nothing for well past the body time-out and the rate's window first.
    router_.Handle("/late-reader", [](Request& r, ResponseWriter& w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      ReadWhole(r, w);
    });
    HttpServer::Options options;
    options.limits.body_timeout = absl::FromChrono(kWindow);
    options.limits.min_body_rate = kMinRate;
    options.limits.body_rate_window = absl::FromChrono(kWindow);
    options.limits.max_connection_handlers = per_connection;
    server_.emplace(router_, pool_, options);
  }

  uint16_t port() { return server_->port(); }

  sched::WorkerPool pool_;
  Router router_;
  std::optional<LimitedServer> server_;
};

// A byte every 700 ms never lets the body time-out pass; the rate ends the request at the end
// of its first window with the body time-out's own answer.
TEST_F(BodyPaceTest, DrippedBodyIsAnswered408OnceItFallsBelowTheMinimumRate) {
  Start();
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    const auto start = Clock::now();
    std::string status;
    std::string body;
    if (!http2) {
      RawConnection raw(port());
      ASSERT_TRUE(raw.connected());
      raw.NoDelay();
      raw.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\n\r\n");
      std::string out;
      bool closed = false;
      while (!closed && Clock::now() - start < std::chrono::seconds(5)) {
        raw.Send("x");
        out += raw.ReadAll(700, &closed);
      }
      ASSERT_THAT(out, StartsWith("HTTP/1.1 408 "));
      status = "408";
      body = out.substr(out.find("\r\n\r\n") + 4);
    } else {
      H2TestClient client(port());
      ASSERT_TRUE(client.connected());
      const int32_t id = client.RequestWithFields("POST", "/upload", {}, /*end_stream=*/false);
      while (!client.stream(id).closed && Clock::now() - start < std::chrono::seconds(5)) {
        client.SendData(id, "x", /*end_stream=*/false);
        client.RunFor(700);
      }
      ASSERT_TRUE(client.stream(id).closed);
      status = StatusOf(client.stream(id));
      body = client.stream(id).body;
    }
    const auto took = Clock::now() - start;
    EXPECT_EQ(status, "408");
    EXPECT_EQ(body, kStalledBodyDocument);
    // Not before its first window was over, and soon after it.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
  }
}

// 24 KiB in slices of 2 KiB every 160 ms (each at its time, however late the one before left):
// half again the minimum, for more than two windows, before and after the handler started.
TEST_F(BodyPaceTest, SteadyUploadAtTheMinimumRateSucceeds) {
  Start();
  constexpr size_t kSlice = 2048;
  constexpr int kSlices = 12;
  const std::string slice(kSlice, 's');
  const std::string expected = absl::StrCat("read ", kSlice * kSlices);
  const auto slice_time = [](Clock::time_point start, int i) {
    return start + std::chrono::milliseconds(160) * (i + 1);
  };
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    const auto start = Clock::now();
    if (!http2) {
      RawConnection raw(port());
      ASSERT_TRUE(raw.connected());
      raw.NoDelay();
      raw.Send(absl::StrCat("POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n",
                            "Content-Length: ", kSlice * kSlices, "\r\n\r\n"));
      for (int i = 0; i < kSlices; ++i) {
        std::this_thread::sleep_until(slice_time(start, i));
        ASSERT_TRUE(raw.Send(slice));
      }
      const std::string out = raw.ReadAll(3000);
      EXPECT_THAT(out, StartsWith("HTTP/1.1 200 "));
      EXPECT_THAT(out, HasSubstr(expected));
    } else {
      H2TestClient client(port());
      ASSERT_TRUE(client.connected());
      const int32_t id = client.RequestWithFields("POST", "/upload", {}, /*end_stream=*/false);
      for (int i = 0; i < kSlices && !client.stream(id).closed; ++i) {
        const auto left = slice_time(start, i) - Clock::now();
        client.RunFor(
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
        client.SendData(id, slice, /*end_stream=*/i + 1 == kSlices);
      }
      ASSERT_TRUE(client.RunUntil([&]() { return client.stream(id).closed; }));
      EXPECT_EQ(StatusOf(client.stream(id)), "200");
      EXPECT_EQ(client.stream(id).body, expected);
    }
  }
}

// A handler that reads nothing for 2.5 s holds a large body back (HTTP/1.1 stops reading its
// connection, HTTP/2 keeps the stream's window closed): the wait is the server's, so the body
// is read whole once the handler gets to it.
TEST_F(BodyPaceTest, BodyHeldBackByItsHandlerIsNotCut) {
  Start();
  constexpr size_t kBody = 512 * 1024;
  const std::string expected = absl::StrCat("read ", kBody);
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    if (!http2) {
      RawConnection raw(port());
      ASSERT_TRUE(raw.connected());
      raw.Send(absl::StrCat("POST /late-reader HTTP/1.1\r\nHost: x\r\nConnection: close\r\n",
                            "Content-Length: ", kBody, "\r\n\r\n"));
      std::thread sender([&raw]() { raw.Send(std::string(kBody, 'b')); });
      const std::string out = raw.ReadAll(8000);
      sender.join();
      EXPECT_THAT(out, StartsWith("HTTP/1.1 200 "));
      EXPECT_THAT(out, HasSubstr(expected));
    } else {
      H2TestClient client(port());
      ASSERT_TRUE(client.connected());
      const int32_t id = client.Request("POST", "/late-reader", kBody);
      ASSERT_TRUE(client.RunUntil([&]() { return client.stream(id).closed; }));
      EXPECT_EQ(StatusOf(client.stream(id)), "200");
      EXPECT_EQ(client.stream(id).body, expected);
    }
  }
}

// The caller (its address) is past its share of held bytes, so the bodies that came before
// their handlers do not reopen the connection's window: five bodies of 13.5 KiB, none of
// which reaches the 16 KiB that starts a handler, exhaust it together while their client
// keeps sending 1.5 KiB a stream every 100 ms. The server holds them back, not the client:
// none is answered 408, and each is read whole, unless it was refused (REFUSED_STREAM, which
// the client may send again) to free the window for a running handler that waits behind it.
TEST_F(BodyPaceTest, Http2BodiesHeldBackByTheConnectionWindowAreNotCut) {
  Start();
  budget::HeldBytes& held = budget::HeldBytes::Process();
  // The caller's other connection holds its whole share.
  auto share =
      std::make_unique<budget::HeldCharge>(held, budget::HeldOwnerOfAddress("127.0.0.2:1"));
  share->Add(held.owner_share() + 1);
  H2TestClient::Options options;
  options.source_address = "127.0.0.2";
  H2TestClient client(port(), options);
  ASSERT_TRUE(client.connected());
  constexpr size_t kFirst = 13 * 1024 + 512;
  constexpr size_t kSlice = 1536;
  constexpr int kSlices = 20;
  std::vector<int32_t> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(client.RequestWithFields("POST", "/upload", {}, /*end_stream=*/false));
    client.SendData(ids.back(), std::string(kFirst, 'f'), /*end_stream=*/false);
  }
  const auto start = Clock::now();
  for (int i = 0; i < kSlices; ++i) {
    const auto left = start + std::chrono::milliseconds(100) * (i + 1) - Clock::now();
    client.RunFor(
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    for (int32_t id : ids) client.SendData(id, std::string(kSlice, 's'), /*end_stream=*/false);
  }
  // The answers wait for the caller's share as well.
  share.reset();
  for (int32_t id : ids) client.SendData(id, "", /*end_stream=*/true);
  ASSERT_TRUE(client.RunUntil([&]() {
    for (int32_t id : ids) {
      if (!client.stream(id).closed) return false;
    }
    return true;
  }));
  int served = 0;
  for (int32_t id : ids) {
    SCOPED_TRACE(id);
    if (client.stream(id).close_error == NGHTTP2_REFUSED_STREAM) {
      EXPECT_EQ(StatusOf(client.stream(id)), "");
      continue;
    }
    ++served;
    EXPECT_EQ(StatusOf(client.stream(id)), "200");
    EXPECT_EQ(client.stream(id).body, absl::StrCat("read ", kFirst + kSlice * kSlices));
  }
  EXPECT_GE(served, 1);
}

// With two handlers a connection, two requests waiting for their bodies leave no room for a
// third on that connection (REFUSED_STREAM), while another connection is served; both are
// served once their bodies come.
TEST_F(BodyPaceTest, Http2StreamsWaitingForTheirBodiesCountAgainstTheConnectionsHandlers) {
  Start(/*per_connection=*/2);
  H2TestClient client(port());
  ASSERT_TRUE(client.connected());
  const int32_t first = client.RequestWithFields("POST", "/upload", {}, /*end_stream=*/false);
  const int32_t second = client.RequestWithFields("POST", "/upload", {}, /*end_stream=*/false);
  client.RunFor(50);
  const int32_t third = client.RequestWithFields("POST", "/upload", {}, /*end_stream=*/false);
  ASSERT_TRUE(client.RunUntil([&]() { return client.stream(third).closed; }));
  EXPECT_EQ(client.stream(third).close_error, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_FALSE(client.stream(first).closed);
  EXPECT_FALSE(client.stream(second).closed);

  H2TestClient other(port());
  const int32_t hello = other.Request("GET", "/hello");
  ASSERT_TRUE(other.RunUntil([&]() { return other.stream(hello).closed; }));
  EXPECT_EQ(other.stream(hello).body, "hello");

  client.SendData(first, "1", /*end_stream=*/true);
  client.SendData(second, "2", /*end_stream=*/true);
  ASSERT_TRUE(client.RunUntil(
      [&]() { return client.stream(first).closed && client.stream(second).closed; }));
  EXPECT_EQ(client.stream(first).body, "read 1");
  EXPECT_EQ(client.stream(second).body, "read 1");
  // Their units came back with their handlers.
  const int32_t after = client.Request("GET", "/hello");
  ASSERT_TRUE(client.RunUntil([&]() { return client.stream(after).closed; }));
  EXPECT_EQ(client.stream(after).body, "hello");
}

}  // namespace
}  // namespace vornal::http
