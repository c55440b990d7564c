// Header sizes, field counts and the framing of HTTP/1.1 bodies: what a peer
// can make the server hold or misread with few bytes.
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/http/h2_test_client.h"
#include "internal/http/limits_test_support.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::http {
namespace {

using ::testing::StartsWith;
using namespace ::vornal::http::testing;  // NOLINT
using Fields = std::vector<std::pair<std::string, std::string>>;

// `count` copies of one 1000-byte field: after the first, HPACK sends each as
// a one-byte index, so the decoded list is ~1 KiB per wire byte.
Fields Indexed(int count) { return Fields(count, {"x-flood", std::string(1000, 'f')}); }

// Reads only the first HEADERS frame; a stream that closed without an answer gives "", which
// matches no expected code.
std::string Status(H2TestClient& client, int32_t id) {
  for (const auto& [name, value] : client.stream(id).headers) {
    if (name == ":status") return value;
  }
  return "";
}

// Runs a server with a quick route, one that blocks on the gate and one that reads its body to the
// end. The server is declared last and so destroyed first, while the pool, router, gate and
// counter still exist.
class HeaderLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("/hello", [](Request&, ResponseWriter& w) { (void)w.Write("hello"); });
    router_.Handle("/wait", [this](Request&, ResponseWriter& w) {
      // Counted before blocking, so a test that sees 2 here knows that two handlers hold their
      // streams open.
      ++waiting_;
      gate_.Wait();
      (void)w.Write("done");
    });
    router_.Handle("/count", [](Request& r, ResponseWriter& w) {
      char buf[1000];
      size_t total = 0;
      // Ends at the end of the body (0 bytes) or at an error; the total is answered either way.
      for (absl::StatusOr<size_t> n; (n = r.ReadBody(buf, sizeof(buf))).ok() && *n > 0;) {
        total += *n;
      }
      (void)w.Write(absl::StrCat("bytes=", total));
    });
    HttpServer::Options options;
    // Per stream 64 KiB; two streams of ~51 KiB (counted twice) fill a 256 KiB budget.
    options.limits.max_connection_header_bytes = 256 * 1024;
    server_.emplace(router_, pool_, options);
  }

  uint16_t port() { return server_->port(); }

  sched::WorkerPool pool_;
  Router router_;
  Gate gate_;
  std::atomic<int> waiting_{0};
  std::optional<LimitedServer> server_;
};

// A field of 1007 bytes puts 20 copies at about 20 KB and 100 copies at about 100 KB, past the cap
// of 65,536 bytes.
TEST_F(HeaderLimitsTest, Http2HeaderListsPastTheCapsAre431) {
  struct Case {
    const char* name;
    Fields fields;
    std::string status;
  };
  Fields many;
  // Distinct short fields add up to about 2 KB, so only their count can cause the refusal.
  for (int i = 0; i < 300; ++i) many.emplace_back(absl::StrCat("x-f", i), "v");
  const Case cases[] = {
      {"within the caps", Indexed(20), "200"},
      {"indexed flood past 64 KiB", Indexed(100), "431"},
      {"more than 256 fields", many, "431"},
  };
  H2TestClient client(port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t id = client.RequestWithFields("GET", "/hello", c.fields, /*end_stream=*/true);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(client.RunUntil([&]() { return client.stream(id).closed; }));
    EXPECT_EQ(Status(client, id), c.status);
  }
  // The connection outlives the refusals.
  int32_t id = client.Request("GET", "/hello");
  ASSERT_TRUE(client.RunUntil([&]() { return client.stream(id).closed; }));
  EXPECT_EQ(client.stream(id).body, "hello");
}

// Each flood stays under the 64 KiB cap of one stream, so a refusal comes from the shared budget.
// Two held streams take about 2 x 102 = 204 of the 256 KiB; a third needs 102 more and gets 431,
// while a plain GET fits into the remaining 52.
TEST_F(HeaderLimitsTest, ConnectionHeaderBudgetHoldsAgainstAnIndexedFlood) {
  H2TestClient client(port());
  std::vector<int32_t> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(client.RequestWithFields("GET", "/wait", Indexed(50), /*end_stream=*/true));
  }
  // The condition runs the client's I/O itself, then checks the counter. Both handlers must have
  // started before the third request, or the budget might not be taken yet.
  ASSERT_TRUE(Eventually([&]() {
    client.RunFor(5);
    return waiting_.load() == 2;
  }));
  // The open streams hold the budget: the next flood is refused, a small request is not.
  int32_t refused = client.RequestWithFields("GET", "/hello", Indexed(50), true);
  ASSERT_TRUE(client.RunUntil([&]() { return client.stream(refused).closed; }));
  EXPECT_EQ(Status(client, refused), "431");
  int32_t small = client.Request("GET", "/hello");
  ASSERT_TRUE(client.RunUntil([&]() { return client.stream(small).closed; }));
  EXPECT_EQ(Status(client, small), "200");

  gate_.Open();
  // Both streams must close before the next flood, which could otherwise still find the budget
  // taken.
  for (int32_t id : held) ASSERT_TRUE(client.RunUntil([&]() { return client.stream(id).closed; }));
  // Closed streams give their share back.
  int32_t again = client.RequestWithFields("GET", "/hello", Indexed(50), true);
  ASSERT_TRUE(client.RunUntil([&]() { return client.stream(again).closed; }));
  EXPECT_EQ(Status(client, again), "200");
}

TEST_F(HeaderLimitsTest, Http11HeadsAndFraming) {
  std::string empty_fields;
  // At 4 bytes a field this is 1200 bytes, far below the size cap, so only the field count trips.
  for (int i = 0; i < 300; ++i) empty_fields += "a:\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string answer_prefix;
  };
  // The end of a chunked body can be found only if chunked is the last coding, so other orders get
  // 400, also when two fields together form the list. With gzip before a final chunked the framing
  // is clear but the coding is unsupported, hence 501.
  const Case cases[] = {
      {"many empty fields",
       absl::StrCat("GET /hello HTTP/1.1\r\nHost: x\r\n", empty_fields, "\r\n"), "HTTP/1.1 431 "},
      {"head over 64 KiB",
       absl::StrCat("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: ", std::string(70 * 1024, 'a'),
                    "\r\n\r\n"),
       "HTTP/1.1 431 "},
      {"Transfer-Encoding gzip",
       "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", "HTTP/1.1 400 "},
      {"chunked not last",
       "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n"
       "0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"chunked not last over two fields",
       "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: identity\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"any Transfer-Encoding on HTTP/1.0",
       "POST /count HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
       "0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"a coding before chunked",
       "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n"
       "0\r\n\r\n",
       "HTTP/1.1 501 "},
      {"chunked alone",
       "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
       "\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, because a refused request ends its connection.
    RawConnection raw(port());
    raw.Send(c.request);
    EXPECT_THAT(raw.ReadAll(3000), StartsWith(c.answer_prefix));
  }
}

}  // namespace
}  // namespace vornal::http
