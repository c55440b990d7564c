// Every time-out of a connection fires and frees the descriptor, and none of
// them cuts a long-lived stream whose peer reads.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/http/h2_test_client.h"
#include "internal/http/limits_test_support.h"
#include "internal/http/listener.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::http {
namespace {

using ::testing::HasSubstr;
using namespace ::vornal::http::testing;  // NOLINT

class TimeoutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("/hello", [](Request&, ResponseWriter& w) { (void)w.Write("hello"); });
    // Writes far more than any socket buffer holds; notes how writing ended.
    router_.Handle("/big", [this](Request&, ResponseWriter& w) {
      std::string block(64 * 1024, 'b');
      absl::Status status;
      for (int i = 0; i < 512 && status.ok(); ++i) status = w.Write(block);
      big_failed_.store(!status.ok());
      big_done_.store(true);
    });
    // A stream that stays open for well past every time-out, sending now and then.
    router_.Handle("/ticker", [](Request&, ResponseWriter& w) {
      for (int i = 0; i < 12; ++i) {
        (void)w.Write("tick\n");
        (void)w.Flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    // A stream that sends nothing for well past every time-out.
    router_.Handle("/quiet", [](Request&, ResponseWriter& w) {
      (void)w.Flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      (void)w.Write("done");
    });
    HttpServer::Options options;
    options.limits = FastLimits();
    server_.emplace(router_, pool_, options);
  }

  uint16_t port() { return server_->port(); }
  size_t connections() { return server_->server().ConnectionCountForTest(); }

  sched::WorkerPool pool_;
  Router router_;
  std::optional<LimitedServer> server_;
  std::atomic<bool> big_failed_{false};
  std::atomic<bool> big_done_{false};
};

TEST_F(TimeoutsTest, Http11ConnectionsThatStallAreClosed) {
  struct Case {
    const char* name;
    // Sent at once; then `trickle` every 50 ms while the connection is open.
    std::string first;
    std::string trickle;
    // Part of the answer before the close; empty for none.
    std::string answer;
  };
  const Case cases[] = {
      {"connection that sends nothing", "", "", ""},
      {"request head that never ends", "GET /hello HTTP/1.1\r\nHost: x\r\n", "", ""},
      {"request head sent a field at a time", "GET /hello HTTP/1.1\r\nHost: x\r\n", "X-Slow: y\r\n",
       ""},
      {"HTTP/2 preface that never ends", "PRI * HTTP/2.0\r\n", "", ""},
      {"keep-alive connection that goes idle", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "",
       "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(port());
    ASSERT_TRUE(raw.connected());
    if (!c.first.empty()) raw.Send(c.first);
    const auto start = std::chrono::steady_clock::now();
    std::string out;
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
      out += raw.ReadAll(50, &closed);
      if (!c.trickle.empty() && !closed) raw.Send(c.trickle);
    }
    EXPECT_TRUE(closed);
    // Closed by the head (200 ms) or idle (300 ms) time-out, not by the test's patience.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    if (c.answer.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_THAT(out, HasSubstr(c.answer));
    }
    EXPECT_TRUE(Eventually([this]() { return connections() == 0; }));
  }
}

TEST_F(TimeoutsTest, Http2ConnectionsWithoutStreamsGetGoaway) {
  struct Case {
    const char* name;
    bool request_first;
    // The request's body is never ended: the answered stream stays half-open until reset.
    bool request_open;
  };
  const Case cases[] = {{"no stream ever", false, false},
                        {"idle after its streams", true, false},
                        {"answered stream whose request never ends", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2TestClient client(port());
    ASSERT_TRUE(client.connected());
    if (c.request_first) {
      int32_t id = client.RequestWithFields("POST", "/hello", {}, !c.request_open);
      ASSERT_TRUE(client.RunUntil([&]() { return client.stream(id).closed; }));
      EXPECT_EQ(client.stream(id).body, "hello");
      EXPECT_EQ(client.stream(id).close_error, 0u);
    }
    EXPECT_TRUE(client.RunUntil([&]() { return client.goaway_received() && client.eof(); }));
    EXPECT_TRUE(Eventually([this]() { return connections() == 0; }));
  }
}

TEST_F(TimeoutsTest, Http11AnswerThatMakesNoProgressCancelsTheRequest) {
  RawConnection raw(port());
  raw.ShrinkReceiveBuffer();
  raw.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // The client reads nothing: the handler's write fails once the write time-out passed.
  EXPECT_TRUE(Eventually([this]() { return big_done_.load(); }));
  EXPECT_TRUE(big_failed_.load());
  EXPECT_TRUE(Eventually([this]() { return connections() == 0; }));
}

TEST_F(TimeoutsTest, Http11AnswerReadAFewBytesAtATimeEndsAtTheWriteTimeout) {
  // A server whose connections have a small send buffer (accepted sockets take the listener's),
  // so that the system's buffer makes room each time the client takes a few bytes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int send_buffer = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer)), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t small_port = ntohs(address.sin_port);
  HttpServer::Options options;
  options.limits = FastLimits();
  HttpServer server(router_.AsHandler(), pool_, options);
  ASSERT_TRUE(
      server
          .Serve(std::make_unique<Listener>(fd, small_port, absl::StrCat("127.0.0.1:", small_port)))
          .ok());

  // A peer with a small window in small segments: each few bytes it takes let a few more go.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int segment = 1024;
  const int receive_buffer = 4096;
  ASSERT_EQ(::setsockopt(client, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof(segment)), 0);
  ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer)),
            0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::string get = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(client, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  // Bytes leave every few milliseconds, but what waited when a wait began does not all leave
  // within the time-out: the answer makes no progress, however often its peer takes a few.
  std::atomic<bool> stop{false};
  std::atomic<size_t> received{0};
  std::thread reader([&] {
    while (!stop.load()) {
      char buf[1024];
      const ssize_t n = ::recv(client, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) received += static_cast<size_t>(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (!big_done_.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  reader.join();
  EXPECT_TRUE(big_done_.load()) << received.load() << " bytes read";
  EXPECT_TRUE(big_failed_.load());
  EXPECT_GT(received.load(), 0u);
  EXPECT_TRUE(Eventually([&server]() { return server.ConnectionCountForTest() == 0; }));
  ::close(client);
}

TEST_F(TimeoutsTest, Http2StreamWhoseWindowNeverOpensIsReset) {
  H2TestClient client(port());
  int32_t id = client.Request("GET", "/big");
  // No I/O on the client meanwhile: no WINDOW_UPDATE ever reaches the server.
  EXPECT_TRUE(Eventually([this]() { return big_done_.load(); }));
  EXPECT_TRUE(big_failed_.load());
  ASSERT_TRUE(client.RunUntil([&]() { return client.stream(id).closed; }));
  EXPECT_EQ(client.stream(id).close_error, static_cast<uint32_t>(NGHTTP2_CANCEL));
  // The connection itself goes on.
  int32_t next = client.Request("GET", "/hello");
  ASSERT_TRUE(client.RunUntil([&]() { return client.stream(next).closed; }));
  EXPECT_EQ(client.stream(next).body, "hello");
}

TEST_F(TimeoutsTest, LongLivedStreamsWhosePeerReadsSurviveEveryTimeout) {
  struct Case {
    const char* name;
    const char* path;
    std::string body;
  };
  const Case cases[] = {
      {"sending now and then", "/ticker",
       [] {
         std::string s;
         for (int i = 0; i < 12; ++i) s += "tick\n";
         return s;
       }()},
      {"silent for a second", "/quiet", "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2TestClient client(port());
    int32_t id = client.Request("GET", c.path);
    ASSERT_TRUE(client.RunUntil([&]() { return client.stream(id).closed; }));
    EXPECT_EQ(client.stream(id).close_error, 0u);
    EXPECT_EQ(client.stream(id).body, c.body);
    EXPECT_FALSE(client.goaway_received());

    RawConnection raw(port());
    raw.Send(absl::StrCat("GET ", c.path, " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    std::string out = raw.ReadAll(3000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_THAT(out, HasSubstr("HTTP/1.1 200 OK"));
    EXPECT_THAT(out, HasSubstr(c.body.substr(0, 4)));
  }
}

}  // namespace
}  // namespace vornal::http
