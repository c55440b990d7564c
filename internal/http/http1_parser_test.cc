#include "internal/http/http1_parser.h"

#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "boost/beast/http/error.hpp"
#include "gtest/gtest.h"
#include "internal/http/request.h"

namespace vornal::http {
namespace {

using boost::beast::http::error;

constexpr char kChunkedHead[] =
    "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
constexpr char kNextRequest[] = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";

// What a parser made of bytes that arrived in pieces.
struct ParseOutcome {
  bool done = false;
  boost::system::error_code error;  // The last one Put gave.
  std::string body;
  std::string host;
  std::vector<std::string> header_names;
  std::string rest;  // Left unconsumed: the next request's bytes.
};

// Feeds `wire`, cut at `cuts`, to one parser as the connection does: every
// Put gets what the last one left followed by what arrived since, and the
// body is parsed as soon as the head is done.
ParseOutcome ParseInPieces(std::string_view wire, const std::vector<size_t>& cuts) {
  ParseOutcome out;
  Request request;
  auto sink = [&out](std::string_view piece) { out.body.append(piece); };
  Http1RequestParser parser(request, sink);
  std::string buffered;
  size_t at = 0;
  for (size_t i = 0; i <= cuts.size() && !out.done && (!out.error || out.error == error::need_more);
       ++i) {
    const size_t end = i < cuts.size() ? cuts[i] : wire.size();
    buffered.append(wire.substr(at, end - at));
    at = end;
    while (!buffered.empty()) {
      boost::system::error_code ec;
      const size_t used = parser.Put(buffered, ec);
      buffered.erase(0, used);
      out.error = ec;
      if (parser.is_done()) {
        out.done = true;
        break;
      }
      if (ec) break;
      if (used == 0) {
        ADD_FAILURE() << "Put made no progress";
        return out;
      }
    }
  }
  if (out.error == error::need_more && out.done) out.error = {};
  out.rest = buffered + std::string(wire.substr(at));
  out.host = request.Host();
  for (const auto& [name, value] : request.Headers()) out.header_names.push_back(name);
  return out;
}

// Every way of cutting `wire` once or twice, and a byte at a time.
std::vector<std::vector<size_t>> Splits(size_t size) {
  std::vector<std::vector<size_t>> splits;
  for (size_t i = 1; i < size; ++i) {
    splits.push_back({i});
    for (size_t j = i + 1; j < size; ++j) splits.push_back({i, j});
  }
  std::vector<size_t> bytes;
  for (size_t i = 1; i < size; ++i) bytes.push_back(i);
  splits.push_back(bytes);
  return splits;
}

TEST(Http1ParserTest, ChunkedBodyEndsAlikeHoweverItIsSplit) {
  struct Case {
    const char* name;
    std::string chunks;
    std::string body;
  };
  const Case cases[] = {
      {"only the last chunk", "0\r\n\r\n", ""},
      {"data, no trailer", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"last chunk with an extension", "0;a=b\r\n\r\n", ""},
      {"one trailer field", "0\r\nX-Sum: 1\r\n\r\n", ""},
      {"data and two trailer fields", "3\r\nabc\r\n1\r\nd\r\n0\r\nX-Sum: 1\r\nX-Other: two\r\n\r\n",
       "abcd"},
      // Trailers are dropped, so this one neither clashes with nor replaces the head's Host.
      {"trailer named like a head field", "0\r\nHost: elsewhere\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = absl::StrCat(kChunkedHead, c.chunks, kNextRequest);
    for (const std::vector<size_t>& cuts :
         Splits(wire.size() - std::string_view(kNextRequest).size())) {
      SCOPED_TRACE(absl::StrCat("cut at ", absl::StrJoin(cuts, ",")));
      ParseOutcome out = ParseInPieces(wire, cuts);
      ASSERT_TRUE(out.done) << out.error.message();
      ASSERT_FALSE(out.error) << out.error.message();
      EXPECT_EQ(out.body, c.body);
      EXPECT_EQ(out.host, "x");
      EXPECT_EQ(out.header_names, (std::vector<std::string>{"Host", "Transfer-Encoding"}));
      ASSERT_EQ(out.rest, kNextRequest);
    }
  }
}

TEST(Http1ParserTest, BadTrailerFailsTheBodyHoweverItIsSplit) {
  struct Case {
    const char* name;
    std::string chunks;
  };
  const Case cases[] = {
      {"field without a colon", "0\r\nno colon here\r\n\r\n"},
      {"bad line ending", "0\r\nX-Sum: 1\r\r\n\r\n"},
      {"after data", "2\r\nab\r\n0\r\nno colon\r\n\r\n"},
      // Framing fields may not come late.
      {"Content-Length", "0\r\nContent-Length: 5\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = absl::StrCat(kChunkedHead, c.chunks);
    for (const std::vector<size_t>& cuts : Splits(wire.size())) {
      SCOPED_TRACE(absl::StrCat("cut at ", absl::StrJoin(cuts, ",")));
      ParseOutcome out = ParseInPieces(wire, cuts);
      EXPECT_FALSE(out.done);
      EXPECT_TRUE(out.error && out.error != error::need_more) << out.error.message();
    }
  }
}

TEST(Http1ParserTest, TrailerIsBounded) {
  // The trailer never ends; what is buffered of it stops at the head's limit.
  const std::string wire =
      absl::StrCat(kChunkedHead, "0\r\nX-Long: ", std::string(kMaxHeaderBytes + 1, 'a'));
  for (size_t piece : {size_t{4096}, wire.size()}) {
    SCOPED_TRACE(piece);
    std::vector<size_t> cuts;
    for (size_t at = piece; at < wire.size(); at += piece) cuts.push_back(at);
    ParseOutcome out = ParseInPieces(wire, cuts);
    EXPECT_FALSE(out.done);
    EXPECT_EQ(out.error, error::header_limit) << out.error.message();
  }
  // One just within the limit is still read.
  const std::string within = absl::StrCat(
      kChunkedHead, "0\r\nX-Long: ", std::string(kMaxHeaderBytes - 32, 'a'), "\r\n\r\n");
  ParseOutcome out = ParseInPieces(within, {std::string_view(kChunkedHead).size() + 3,
                                            std::string_view(kChunkedHead).size() + 9000});
  EXPECT_TRUE(out.done) << out.error.message();
}

// The input that the fuzzer found: a body of only the last chunk, then an unfinished trailer,
// a byte at a time.
TEST(Http1ParserTest, FuzzerFindTakesMoreBytes) {
  const std::string wire =
      "POST /count HTTP/1.1\r\nHost: \xff\xff\xff\xff\xffx\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\nHost: \xff"
      "ETOET /v\xff\xff"
      "0\xff/";
  std::vector<size_t> cuts;
  for (size_t i = 1; i < wire.size(); ++i) cuts.push_back(i);
  ParseOutcome out = ParseInPieces(wire, cuts);
  // "0\r\n\r\n" ends the body; what follows is the next request's, and unfinished.
  EXPECT_TRUE(out.done) << out.error.message();
  EXPECT_EQ(out.rest,
            "Host: \xff"
            "ETOET /v\xff\xff"
            "0\xff/");
}

}  // namespace
}  // namespace vornal::http
