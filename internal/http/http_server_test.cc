// Drives the HTTP core over real sockets with curl, nghttp2 and raw bytes.
#include "internal/http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "boost/asio/io_context.hpp"
#include "boost/asio/post.hpp"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/http/h2_test_client.h"
#include "internal/http/limits_test_support.h"
#include "internal/http/listener.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/http/router.h"
#include "internal/sched/worker_pool.h"

namespace vornal::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr size_t kBigBody = 8 * 1024 * 1024;

struct CommandResult {
  int exit_code = -1;
  std::string out;
};

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) result.out.append(buf, n);
  int status = pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

using testing::RawConnection;

// Flags that handlers and the test set and wait for.
class Signals {
 public:
  void Set(bool Signals::*flag) {
    std::lock_guard<std::mutex> lock(mutex_);
    this->*flag = true;
    cv_.notify_all();
  }
  bool Get(bool Signals::*flag) {
    std::lock_guard<std::mutex> lock(mutex_);
    return this->*flag;
  }
  // Waits until any of the flags is set; false after 10 s.
  bool WaitAny(std::initializer_list<bool Signals::*> flags) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this, &flags]() {
      for (auto flag : flags) {
        if (this->*flag) return true;
      }
      return false;
    });
  }

  bool entered = false;
  bool release = false;
  bool cancelled = false;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/vornal-net-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = new std::string(dir);
    CommandResult cert = RunCommand(absl::StrCat(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ", *dir_,
        "/key.pem -out ", *dir_, "/cert.pem -days 1 -subj /CN=localhost"));
    ASSERT_EQ(cert.exit_code, 0) << cert.out;
    std::ofstream big(*dir_ + "/big.bin", std::ios::binary);
    std::string block(1024 * 1024, 'b');
    for (size_t i = 0; i < kBigBody / block.size(); ++i) big << block;
  }

  static void TearDownTestSuite() {
    RunCommand("rm -rf " + *dir_);
    delete dir_;
  }

  void SetUp() override {
    router_.Handle("/hello", [](Request&, ResponseWriter& w) { (void)w.Write("hello"); })
        .Methods({"GET"});
    router_.Handle("/count", [](Request& r, ResponseWriter& w) {
      char buf[1000];
      size_t total = 0;
      while (true) {
        absl::StatusOr<size_t> n = r.ReadBody(buf, sizeof(buf));
        if (!n.ok()) {
          w.WriteHeader(400);
          return;
        }
        if (*n == 0) break;
        total += *n;
      }
      (void)w.Write(absl::StrCat("bytes=", total));
    });
    router_.Handle("/stream", [this](Request&, ResponseWriter& w) {
      (void)w.Write("first\n");
      (void)w.Flush();
      signals_.WaitAny({&Signals::release});
      (void)w.Write("second\n");
    });
    // More than a socket buffer holds, so the connection's own writes take over.
    router_.Handle("/big", [](Request&, ResponseWriter& w) {
      const std::string body = std::string(1024 * 1024, 'b') + "end";
      w.Header().Set("Content-Length", absl::StrCat(body.size()));
      (void)w.Write(body);
    });
    router_.Handle("/trailers", [](Request&, ResponseWriter& w) {
      (void)w.Write("data\n");
      w.AddTrailer("x-trailer", "yes");
    });
    router_.Handle("/trailers-only", [](Request&, ResponseWriter& w) {
      w.Header().Set("Content-Type", "application/grpc");
      w.AddTrailer("grpc-status", "3");
      w.AddTrailer("grpc-message", "bad");
    });
    // Holds the request until the test releases it or the client leaves;
    // reads nothing of a body meanwhile.
    router_.Handle("/wait", [this](Request& r, ResponseWriter& w) {
      sched::Cancellation::Id id =
          r.cancellation().Register([this]() { signals_.Set(&Signals::cancelled); });
      signals_.Set(&Signals::entered);
      signals_.WaitAny({&Signals::release, &Signals::cancelled});
      r.cancellation().Unregister(id);
      if (!r.Cancelled()) (void)w.Write("done");
    });

    // Reads until the body ends or the request is cancelled; says which in a trailer.
    router_.Handle("/read-until-cancelled", [this](Request& r, ResponseWriter& w) {
      reading_request_.store(&r);
      signals_.Set(&Signals::entered);
      char buf[4096];
      absl::StatusOr<size_t> n;
      do {
        n = r.ReadBody(buf, sizeof(buf));
      } while (n.ok() && *n > 0);
      reading_request_.store(nullptr);
      w.AddTrailer("x-read", n.ok() ? "eof" : "cancelled");
    });

    // Sends part of a body, then gives up on it; says whether a later write still went through.
    router_.Handle("/abort", [this](Request&, ResponseWriter& w) {
      (void)w.Write(std::string(40 * 1024, 'a'));
      w.Abort();
      write_after_abort_ok_.store(w.Write("more").ok());
    });

    server_ = std::make_unique<HttpServer>(router_.AsHandler(), pool_);
    absl::StatusOr<std::unique_ptr<Listener>> plain = newListener(0);
    ASSERT_TRUE(plain.ok()) << plain.status();
    port_ = (*plain)->Port();
    ASSERT_TRUE(server_->Serve(*std::move(plain)).ok());
    absl::StatusOr<std::unique_ptr<Listener>> tls = newListener(0);
    ASSERT_TRUE(tls.ok()) << tls.status();
    tls_port_ = (*tls)->Port();
    ASSERT_TRUE(
        server_->ServeTls(*std::move(tls), TlsFiles{*dir_ + "/cert.pem", *dir_ + "/key.pem"}).ok());
  }

  std::string Curl(const std::string& args, const std::string& path, bool tls = false) {
    std::string url = tls ? absl::StrCat("https://127.0.0.1:", tls_port_, path)
                          : absl::StrCat("http://127.0.0.1:", port_, path);
    return RunCommand(absl::StrCat("curl -sS -k --max-time 20 ", args, " '", url, "'")).out;
  }

  static std::string* dir_;
  sched::WorkerPool pool_;
  Router router_;
  Signals signals_;
  std::atomic<Request*> reading_request_{nullptr};
  std::atomic<bool> write_after_abort_ok_{true};
  uint16_t port_ = 0;
  uint16_t tls_port_ = 0;
  std::unique_ptr<HttpServer> server_;
};

std::string* HttpServerTest::dir_ = nullptr;

struct ProtocolCase {
  const char* name;
  const char* curl_args;
  bool tls;
  const char* version;
};

const ProtocolCase kProtocols[] = {
    {"HTTP/1.1", "--http1.1", false, "1.1"},
    {"h2c prior knowledge", "--http2-prior-knowledge", false, "2"},
    {"h2c upgrade", "--http2", false, "2"},
    {"TLS ALPN http/1.1", "--http1.1", true, "1.1"},
    {"TLS ALPN h2", "--http2", true, "2"},
};

TEST_F(HttpServerTest, EveryProtocolReachesTheRouter) {
  for (const ProtocolCase& c : kProtocols) {
    SCOPED_TRACE(c.name);
    std::string args = absl::StrCat(c.curl_args, " -w ' %{http_version} %{http_code}'");
    EXPECT_EQ(Curl(args, "/hello", c.tls), absl::StrCat("hello ", c.version, " 200"));
    EXPECT_EQ(Curl(args, "/nothing", c.tls),
              absl::StrCat("404 page not found\n ", c.version, " 404"));
  }
}

TEST_F(HttpServerTest, KeepsHttp11ConnectionsAliveAndAnswersPipelinedRequests) {
  std::string url = absl::StrCat("http://127.0.0.1:", port_, "/hello");
  EXPECT_EQ(RunCommand(absl::StrCat("curl -sS -w ' %{num_connects}' ", url, " ", url)).out,
            "hello 1hello 0");
  RawConnection raw(port_);
  raw.Send(
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string out = raw.ReadAll();
  EXPECT_THAT(out, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(out, HasSubstr("\r\n\r\nhelloHTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
}

// The read that is out while pipelined requests are parsed may find the buffer emptied and
// started over: the request after a pipelined pair must still be read as sent, whatever its
// length (it used to be replaced by stale bytes of the one before).
TEST_F(HttpServerTest, RequestAfterPipelinedOnesIsReadAsSent) {
  struct Case {
    const char* name;
    const char* next;
  };
  const Case cases[] = {
      {"shorter", "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"as long", "GET /hellx HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"longer", "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(port_);
    raw.Send(
        "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_THAT(raw.ReadUntil("\r\n\r\nhello", 2), HasSubstr("\r\n\r\nhello"));
    raw.Send(c.next);
    EXPECT_THAT(raw.ReadUntil("\r\n\r\n", 1, 3000), StartsWith("HTTP/1.1 404 Not Found"));
  }
}

TEST_F(HttpServerTest, LargeBodiesAreReadIncrementally) {
  const std::string file = "--data-binary @" + *dir_ + "/big.bin";
  const ProtocolCase cases[] = {
      {"HTTP/1.1 with 100-continue", "--http1.1", false, ""},
      {"HTTP/1.1 chunked", "--http1.1 -H 'Transfer-Encoding: chunked'", false, ""},
      {"h2c", "--http2-prior-knowledge", false, ""},
      {"TLS h2", "--http2", true, ""},
  };
  for (const ProtocolCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Curl(absl::StrCat(c.curl_args, " ", file), "/count", c.tls),
              absl::StrCat("bytes=", kBigBody));
  }
}

TEST_F(HttpServerTest, Http11BodyIsNotReadFarAheadOfTheHandler) {
  RawConnection raw(port_);
  const size_t declared = 256 * 1024 * 1024;
  raw.Send(
      absl::StrCat("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: ", declared, "\r\n\r\n"));
  ASSERT_TRUE(signals_.WaitAny({&Signals::entered}));
  // The handler reads nothing: what the client gets rid of is bounded by the
  // kernel's socket buffers plus the connection's window.
  size_t sent = raw.SendUntilFull(declared);
  EXPECT_LT(sent, 48u * 1024 * 1024);
  signals_.Set(&Signals::release);
}

TEST_F(HttpServerTest, Http2StreamWindowOpensOnlyAsTheHandlerReads) {
  H2TestClient client(port_);
  int32_t id = client.Request("POST", "/wait", 1024 * 1024);
  ASSERT_TRUE(client.RunUntil([this]() { return signals_.Get(&Signals::entered); }));
  ASSERT_TRUE(client.RunUntil([&client, id]() { return client.StreamSendWindow(id) == 0; }));
  EXPECT_EQ(client.stream(id).body_sent, 65535u);
  signals_.Set(&Signals::release);
  ASSERT_TRUE(client.RunUntil([&client, id]() { return client.stream(id).closed; }));
  EXPECT_EQ(client.stream(id).body, "done");
}

TEST_F(HttpServerTest, FlushedPartsArriveBeforeTheHandlerEnds) {
  const ProtocolCase cases[] = {
      {"HTTP/1.1", "--http1.1", false, ""},
      {"h2c", "--http2-prior-knowledge", false, ""},
      {"TLS h2", "--http2", true, ""},
  };
  for (const ProtocolCase& c : cases) {
    SCOPED_TRACE(c.name);
    signals_.release = false;
    std::string url = c.tls ? absl::StrCat("https://127.0.0.1:", tls_port_, "/stream")
                            : absl::StrCat("http://127.0.0.1:", port_, "/stream");
    FILE* pipe =
        popen(absl::StrCat("curl -sSNk --max-time 20 ", c.curl_args, " ", url).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[64];
    ASSERT_NE(fgets(line, sizeof(line), pipe), nullptr);
    EXPECT_STREQ(line, "first\n");
    signals_.Set(&Signals::release);
    ASSERT_NE(fgets(line, sizeof(line), pipe), nullptr);
    EXPECT_STREQ(line, "second\n");
    EXPECT_EQ(pclose(pipe), 0);
  }
}

// An aborted answer never looks complete: curl reports the cut-off body (18: partial file over
// HTTP/1.1, 92: stream error over HTTP/2).
TEST_F(HttpServerTest, AnAbortedAnswerEndsWithoutItsEnd) {
  const struct {
    const char* name;
    const char* curl_args;
    bool tls;
    int curl_exit;
  } cases[] = {
      {"HTTP/1.1", "--http1.1", false, 18},
      {"h2c", "--http2-prior-knowledge", false, 92},
      {"TLS h2", "--http2", true, 92},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_after_abort_ok_.store(true);
    const std::string url = c.tls ? absl::StrCat("https://127.0.0.1:", tls_port_, "/abort")
                                  : absl::StrCat("http://127.0.0.1:", port_, "/abort");
    const CommandResult result =
        RunCommand(absl::StrCat("curl -sSk --max-time 20 -o /dev/null ", c.curl_args, " ", url));
    EXPECT_EQ(result.exit_code, c.curl_exit) << result.out;
    EXPECT_FALSE(write_after_abort_ok_.load());
  }

  // HTTP/1.1: the head and the chunks sent so far, then the connection closes without the
  // last chunk (and serves nothing pipelined behind it).
  RawConnection raw(port_);
  raw.Send("GET /abort HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  const std::string out = raw.ReadAll(10000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_THAT(out, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(out, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("\r\n0\r\n\r\n")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("hello")));

  // HTTP/2: the stream is reset, and the connection carries on.
  H2TestClient client(port_);
  const int32_t id = client.Request("GET", "/abort");
  ASSERT_TRUE(client.RunUntil([&client, id]() { return client.stream(id).closed; }));
  EXPECT_EQ(client.stream(id).close_error, 2u) << "INTERNAL_ERROR";
  const int32_t next = client.Request("GET", "/hello");
  ASSERT_TRUE(client.RunUntil([&client, next]() { return client.stream(next).closed; }));
  EXPECT_EQ(client.stream(next).body, "hello");
}

TEST_F(HttpServerTest, TrailersFollowTheBody) {
  // curl writes trailers after the body into the header dump.
  EXPECT_THAT(Curl("--http2-prior-knowledge -D -", "/trailers"),
              ::testing::EndsWith("\r\n\r\ndata\nx-trailer: yes\r\n"));
  EXPECT_THAT(Curl("--http1.1 --raw", "/trailers"),
              ::testing::EndsWith("5\r\ndata\n\r\n0\r\nx-trailer: yes\r\n\r\n"));
}

TEST_F(HttpServerTest, TrailersOnlyAnswerIsOneHeadersFrame) {
  H2TestClient client(port_);
  int32_t id = client.Request("POST", "/trailers-only");
  ASSERT_TRUE(client.RunUntil([&client, id]() { return client.stream(id).closed; }));
  const H2TestClient::Stream& stream = client.stream(id);
  EXPECT_EQ(stream.header_frames, 1);
  EXPECT_TRUE(stream.first_headers_end_stream);
  EXPECT_EQ(stream.data_frames, 0);
  EXPECT_THAT(stream.headers,
              ::testing::IsSupersetOf({
                  std::make_pair(std::string(":status"), std::string("200")),
                  std::make_pair(std::string("content-type"), std::string("application/grpc")),
                  std::make_pair(std::string("grpc-status"), std::string("3")),
                  std::make_pair(std::string("grpc-message"), std::string("bad")),
              }));
}

TEST_F(HttpServerTest, StreamResetCancelsTheRequest) {
  H2TestClient client(port_);
  int32_t id = client.Request("GET", "/wait");
  ASSERT_TRUE(client.RunUntil([this]() { return signals_.Get(&Signals::entered); }));
  client.Reset(id);
  EXPECT_TRUE(signals_.WaitAny({&Signals::cancelled}));
  // The connection carries on.
  int32_t next = client.Request("GET", "/hello");
  ASSERT_TRUE(client.RunUntil([&client, next]() { return client.stream(next).closed; }));
  EXPECT_EQ(client.stream(next).body, "hello");
}

TEST_F(HttpServerTest, CancellingTheRequestWakesABlockedBodyRead) {
  H2TestClient client(port_);
  // More body than the stream window, so the handler ends up waiting for the client.
  int32_t id = client.Request("POST", "/read-until-cancelled", 1024 * 1024);
  ASSERT_TRUE(client.RunUntil([this]() { return signals_.Get(&Signals::entered); }));
  reading_request_.load()->cancellation().Cancel();
  ASSERT_TRUE(client.RunUntil([&client, id]() { return client.stream(id).closed; }));
  const H2TestClient::Stream& stream = client.stream(id);
  std::vector<std::pair<std::string, std::string>> fields = stream.headers;
  fields.insert(fields.end(), stream.trailers.begin(), stream.trailers.end());
  EXPECT_THAT(fields,
              ::testing::Contains(std::pair<std::string, std::string>("x-read", "cancelled")));
}

TEST_F(HttpServerTest, ClientLeavingCancelsAnHttp11Request) {
  RawConnection raw(port_);
  raw.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(signals_.WaitAny({&Signals::entered}));
  raw.Close();
  EXPECT_TRUE(signals_.WaitAny({&Signals::cancelled}));
}

// After a keep-alive answer the handler's task reads the connection's next request itself
// (serving it when it came whole and bodiless, giving it back to the connection otherwise);
// whoever serves them, requests are answered in order and a client that leaves cancels.
TEST_F(HttpServerTest, LaterKeepAliveRequestsAreServedAndCancelledLikeTheFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    // Between the parts: longer than the task waits for the rest.
    int pause_ms;
    const char* answer;
    int answers;
  };
  const Case cases[] = {
      {"whole head", {"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"}, 0, "hello", 1},
      {"head in two parts", {"GET /hel", "lo HTTP/1.1\r\nHost: x\r\n\r\n"}, 30, "hello", 1},
      {"with a body",
       {"POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"},
       0,
       "bytes=5",
       1},
      {"two pipelined",
       {"GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"},
       0,
       "hello",
       2},
      {"bad head", {"GET /hello HTTP/1.1\r\nHost x\r\n\r\n"}, 0, "400 Bad Request", 1},
      {"answer larger than the socket", {"GET /big HTTP/1.1\r\nHost: x\r\n\r\n"}, 0, "bend", 1},
  };
  auto keep_alive_rounds = [](RawConnection& raw) {
    for (int round = 0; round < 3; ++round) {
      raw.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_THAT(raw.ReadUntil("hello"), HasSubstr("\r\n\r\nhello"));
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(port_);
    keep_alive_rounds(raw);
    for (size_t i = 0; i < c.parts.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
      raw.Send(c.parts[i]);
    }
    std::string out = raw.ReadUntil(c.answer, c.answers);
    EXPECT_THAT(out, StartsWith("HTTP/1.1 "));
    EXPECT_THAT(out, HasSubstr(c.answer));
    if (std::string_view(c.answer) == "400 Bad Request") continue;
    // And the connection goes on.
    raw.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(raw.ReadUntil("hello"), HasSubstr("\r\n\r\nhello")) << out;
  }
  RawConnection raw(port_);
  keep_alive_rounds(raw);
  raw.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(signals_.WaitAny({&Signals::entered}));
  raw.Close();
  EXPECT_TRUE(signals_.WaitAny({&Signals::cancelled}));
}

TEST_F(HttpServerTest, ShutdownWaitsForTheActiveRequest) {
  H2TestClient idle_h2(port_);
  ASSERT_TRUE(idle_h2.RunUntil([&idle_h2]() { return idle_h2.connected(); }));
  RawConnection idle_h1(port_);
  RawConnection active(port_);
  active.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(signals_.WaitAny({&Signals::entered}));

  auto shutdown = std::async(
      std::launch::async, [this]() { return server_->Shutdown(absl::Now() + absl::Seconds(10)); });
  // Idle connections go at once: HTTP/2 with a GOAWAY.
  ASSERT_TRUE(idle_h2.RunUntil([&idle_h2]() { return idle_h2.eof(); }));
  EXPECT_TRUE(idle_h2.goaway_received());
  EXPECT_EQ(idle_h1.ReadAll(), "");
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  signals_.Set(&Signals::release);
  std::string out = active.ReadAll();
  EXPECT_THAT(out, StartsWith("HTTP/1.1 200 OK\r\n"));
  // The connection ends after the answer (ReadAll reads to the end). Whether the answer
  // already says "Connection: close" depends on whether the shutdown reached this
  // connection's thread before the handler wrote its head.
  EXPECT_THAT(out, ::testing::EndsWith("\r\n\r\ndone"));
  active.Close();
  EXPECT_TRUE(shutdown.get().ok());
  EXPECT_FALSE(signals_.Get(&Signals::cancelled));
  EXPECT_FALSE(RawConnection(port_).connected());
}

TEST_F(HttpServerTest, ShutdownDeadlineCancelsWhatIsLeft) {
  H2TestClient client(port_);
  client.Request("GET", "/wait");
  ASSERT_TRUE(client.RunUntil([this]() { return signals_.Get(&Signals::entered); }));
  absl::Status status = server_->Shutdown(absl::Now() + absl::Milliseconds(200));
  EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_TRUE(signals_.WaitAny({&Signals::cancelled}));
}

// A chunked body whose end and trailer arrive a few bytes at a time is read to its end, and the
// connection serves the next request.
TEST_F(HttpServerTest, ChunkedBodyWithTrailerArrivingInPiecesKeepsTheConnection) {
  struct Case {
    const char* name;
    std::string chunks;
    size_t piece;
    const char* answer;
  };
  const Case cases[] = {
      {"only the last chunk", "0\r\n\r\n", 1, "bytes=0"},
      {"last chunk and trailer", "0\r\nX-Sum: 1\r\n\r\n", 1, "bytes=0"},
      {"data and trailers", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nHost: elsewhere\r\n\r\n", 3, "bytes=5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(port_);
    raw.NoDelay();
    ASSERT_TRUE(raw.Send("POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::string_view rest = c.chunks;
    while (!rest.empty()) {
      ASSERT_TRUE(raw.Send(rest.substr(0, c.piece)));
      rest.remove_prefix(std::min(c.piece, rest.size()));
      // Apart in time too, so that the server reads them one by one.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string out = raw.ReadUntil(c.answer);
    EXPECT_THAT(out, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(out, HasSubstr(c.answer));
    ASSERT_TRUE(raw.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(raw.ReadUntil("\r\n\r\nhello"), StartsWith("HTTP/1.1 200 OK\r\n"));
  }
}

TEST_F(HttpServerTest, BadInputEndsOnlyItsOwnConnection) {
  std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::string empty_settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  struct Case {
    const char* name;
    std::string input;
    std::string answer_prefix;  // empty: the answer is checked by `goaway`
    bool goaway;
  };
  const Case cases[] = {
      {"not HTTP", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", false},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", false},
      {"head over 1 MiB",
       absl::StrCat("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: ", std::string(2 << 20, 'a'),
                    "\r\n\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", false},
      {"bad chunk", "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n",
       "HTTP/1.1 400 Bad Request\r\n", false},
      {"junk after the preface", preface + "junkjunkjunkjunk", "", true},
      // A HEADERS frame whose block refers to a dynamic table entry that
      // does not exist.
      {"HPACK error",
       preface + empty_settings + std::string("\x00\x00\x01\x01\x05\x00\x00\x00\x01\xbf", 10), "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(port_);
    raw.Send(c.input);
    std::string out = raw.ReadAll();
    if (c.goaway) {
      // The server's SETTINGS, then a GOAWAY frame (type 7) before it closes.
      EXPECT_NE(out.find(std::string("\x07\x00\x00\x00\x00\x00", 6)), std::string::npos);
    } else {
      EXPECT_THAT(out, StartsWith(c.answer_prefix));
    }
    EXPECT_EQ(Curl("", "/hello"), "hello");
  }
}

// A prefetch runs on the connection's I/O thread before the handler task, which then finds its
// result; a request it declines is served as any other; a request whose client left while its
// prefetch ran never reaches a handler.
TEST(HttpServerPrefetchTest, HandlersStartOnceTheirPrefetchIsReady) {
  std::mutex mutex;
  // Prefetches the test releases itself, with their loops.
  std::vector<std::pair<boost::asio::io_context*, absl::AnyInvocable<void(bool) &&>>> held;
  std::atomic<int> handled{0};
  std::atomic<bool> cancelled{false};
  HttpServer::Options options;
  options.prefetch = [&](Request& request, boost::asio::io_context& io,
                         absl::AnyInvocable<void(bool) &&> ready) {
    if (request.Path() == "/declined") return false;
    if (request.Path() == "/held") {
      request.cancellation().Register([&cancelled]() { cancelled = true; });
      std::lock_guard<std::mutex> lock(mutex);
      held.emplace_back(&io, std::move(ready));
      return true;
    }
    boost::asio::post(io, [&request, ready = std::move(ready)]() mutable {
      request.SetValue("prefetched", std::string("yes"));
      std::move(ready)(true);
    });
    return true;
  };
  Router router;
  router.HandlePrefix("/", [&handled](Request& request, ResponseWriter& writer) {
    ++handled;
    const std::any* value = request.Value("prefetched");
    (void)writer.Write(value == nullptr ? "none" : std::any_cast<std::string>(*value));
  });
  sched::WorkerPool pool;
  HttpServer server(router.AsHandler(), pool, options);
  std::unique_ptr<Listener> listener = newListener(0).value();
  const uint16_t port = listener->Port();
  ASSERT_TRUE(server.Serve(std::move(listener)).ok());
  // A held prefetch keeps its connection, which the server's end would wait for.
  absl::Cleanup release_held = [&]() {
    std::lock_guard<std::mutex> lock(mutex);
    held.clear();
  };

  // Requests whose connection the I/O thread reads (pipelined, or one request per connection).
  {
    RawConnection raw(port);
    raw.Send(
        "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /declined HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string out = raw.ReadAll();
    EXPECT_THAT(out, HasSubstr("\r\n\r\nyes"));
    EXPECT_THAT(out, HasSubstr("\r\n\r\nnone"));
    EXPECT_EQ(out.find("yes"), out.find("\r\n\r\nyes") + 4) << out;
    EXPECT_LT(out.find("none"), out.rfind("yes")) << "answers in order: " << out;
    EXPECT_EQ(handled.load(), 3);
  }

  RawConnection gone(port);
  gone.Send("GET /held HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto held_count = [&]() {
    std::lock_guard<std::mutex> lock(mutex);
    return held.size();
  };
  for (int i = 0; i < 1000 && held_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(held_count(), 1u);
  gone.Close();
  // The connection closes (and cancels the request) while the prefetch still runs.
  for (int i = 0; i < 1000 && !cancelled; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(cancelled);
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto& [io, ready] = held.front();
    boost::asio::post(*io, [ready = std::move(ready)]() mutable { std::move(ready)(true); });
  }
  // The release ran (the next request's loop turn comes after it) and started no handler.
  RawConnection next(port);
  next.Send("GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(next.ReadAll(), HasSubstr("yes"));
  EXPECT_EQ(handled.load(), 4);
}

// A route declared non-blocking is served on its connection's I/O thread once its prefetch came
// back settled, and on a task otherwise; an answer larger than the send buffer still arrives
// whole, and the connection goes on with its next requests (pipelined or not) as usual.
TEST(HttpServerPrefetchTest, NonBlockingRoutesAreServedOnTheIoThreadOnceSettled) {
  constexpr size_t kLong = 16 << 20;
  HttpServer::Options options;
  options.prefetch = [](Request& request, boost::asio::io_context& io,
                        absl::AnyInvocable<void(bool) &&> ready) {
    boost::asio::post(io, [&request, ready = std::move(ready)]() mutable {
      request.SetValue("io thread", std::this_thread::get_id());
      std::move(ready)(request.RawQuery() != "settled=no");
    });
    return true;
  };
  Router router;
  const auto where = [](Request& request) {
    const std::any* io = request.Value("io thread");
    return io != nullptr && std::any_cast<std::thread::id>(*io) == std::this_thread::get_id()
               ? std::string("here")
               : std::string("task");
  };
  router
      .Handle("/short", [&where](Request& request,
                                 ResponseWriter& writer) { (void)writer.Write(where(request)); })
      .NonBlocking();
  std::atomic<bool> long_written{false};
  router
      .Handle("/long",
              [&where, &long_written](Request& request, ResponseWriter& writer) {
                (void)writer.Write(where(request) + std::string(kLong, 'x'));
                long_written = true;
              })
      .NonBlocking();
  router.Handle("/blocking", [&where](Request& request, ResponseWriter& writer) {
    (void)writer.Write(where(request));
  });
  options.non_blocking_route = router.AsNonBlockingRoute();
  sched::WorkerPool pool;
  HttpServer server(router.AsHandler(), pool, options);
  std::unique_ptr<Listener> listener = newListener(0).value();
  const uint16_t port = listener->Port();
  ASSERT_TRUE(server.Serve(std::move(listener)).ok());

  {
    RawConnection raw(port);
    raw.Send(
        "GET /short HTTP/1.1\r\nHost: x\r\n\r\nGET /blocking HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /short?settled=no HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /short HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string out = raw.ReadAll();
    std::vector<std::string> bodies;
    for (size_t at = out.find("\r\n\r\n"); at != std::string::npos;
         at = out.find("\r\n\r\n", at + 4)) {
      bodies.push_back(out.substr(at + 4, 4));
    }
    EXPECT_THAT(bodies, ::testing::ElementsAre("here", "task", "task", "here")) << out;
  }
  {
    // One request at a time on a keep-alive connection: each exchange ends as its next
    // request comes.
    RawConnection raw(port);
    for (int i = 0; i < 3; ++i) {
      raw.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_THAT(raw.ReadUntil("here"), HasSubstr("\r\n\r\nhere"));
    }
  }
  {
    // Far more than the socket takes at once: the rest waits in the server for the client.
    RawConnection raw(port);
    raw.ShrinkReceiveBuffer(256 * 1024);
    raw.Send("GET /long HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 1000 && !long_written; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(long_written) << "the answer waits for the client to read";
    const std::string out = raw.ReadAll();
    EXPECT_THAT(out, HasSubstr("here"));
    EXPECT_EQ(std::count(out.begin(), out.end(), 'x'), kLong);
  }
}

}  // namespace
}  // namespace vornal::http
