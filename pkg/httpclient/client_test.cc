#include "pkg/httpclient/client.h"

#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/httpclient/loopback_http_server.h"

namespace vornal::httpclient {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Url MustParse(const std::string& text) {
  absl::StatusOr<Url> url = Url::Parse(text);
  EXPECT_TRUE(url.ok()) << url.status();
  return url.ok() ? *url : Url();
}

TEST(ClientTest, SendsTheRequestAndReadsTheAnswer) {
  LoopbackHttpServer server([](const ReceivedRequest& request) {
    return CannedResponse{request.path == "/missing" ? 404 : 200,
                          request.path == "/missing" ? "Not Found" : "OK",
                          {{"X-Answer", "42"}},
                          "echo:" + request.body};
  });
  Client client;
  Request post;
  post.method = "POST";
  post.url = MustParse(server.BaseUrl() + "/write?org=o&bucket=b");
  post.headers = {{"Authorization", "Token abc"}};
  post.body = "line 1\nline 2";
  post.basic_auth = BasicCredentials{"user", "pa:ss"};
  absl::StatusOr<Response> answer = client.Do(post);
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_EQ(answer->status_code, 200);
  EXPECT_EQ(answer->status, "200 OK");
  EXPECT_EQ(answer->body, "echo:line 1\nline 2");
  ASSERT_NE(answer->FindHeader("x-answer"), nullptr);
  EXPECT_EQ(*answer->FindHeader("x-answer"), "42");

  Request get;
  get.url = MustParse(server.BaseUrl() + "/missing");
  answer = client.Do(get);
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_EQ(answer->status_code, 404);
  EXPECT_EQ(answer->status, "404 Not Found");

  const std::vector<ReceivedRequest> got = server.Requests();
  ASSERT_EQ(got.size(), 2);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/write?org=o&bucket=b");
  EXPECT_EQ(got[0].body, "line 1\nline 2");
  ASSERT_NE(got[0].FindHeader("Authorization"), nullptr);
  // Basic credentials replace nothing that the caller set itself.
  EXPECT_EQ(*got[0].FindHeader("Authorization"), "Token abc");
  // No defaults of libcurl's own: no form content type, no "100 Continue" wait.
  EXPECT_EQ(got[0].FindHeader("Content-Type"), nullptr);
  EXPECT_EQ(got[0].FindHeader("Expect"), nullptr);
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].body, "");
}

TEST(ClientTest, SendsBasicCredentials) {
  LoopbackHttpServer server([](const ReceivedRequest&) { return CannedResponse{}; });
  Client client;
  Request request;
  request.url = MustParse(server.BaseUrl() + "/health");
  request.basic_auth = BasicCredentials{"user", "pa:ss"};
  ASSERT_TRUE(client.Do(request).ok());
  const std::vector<ReceivedRequest> got = server.Requests();
  ASSERT_EQ(got.size(), 1);
  const std::string* authorization = got[0].FindHeader("Authorization");
  ASSERT_NE(authorization, nullptr);
  EXPECT_EQ(*authorization, "Basic dXNlcjpwYTpzcw==");  // user:pa:ss
}

TEST(ClientTest, TransportFailureNamesOnlyTheRedactedUrl) {
  std::string url;
  {
    LoopbackHttpServer closed([](const ReceivedRequest&) { return CannedResponse{}; });
    url = "http://user:s3cret@127.0.0.1:" + std::to_string(closed.port()) + "/p?token=t0ken";
  }
  Client client;
  Request request;
  request.method = "POST";
  request.url = MustParse(url);
  const absl::StatusOr<Response> answer = client.Do(request);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_THAT(answer.status().message(), HasSubstr("POST http://127.0.0.1:"));
  EXPECT_THAT(answer.status().message(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(answer.status().message(), Not(HasSubstr("t0ken")));
}

TEST(ClientTest, TimeLimitEndsAnExchange) {
  absl::Notification release;
  LoopbackHttpServer server([&release](const ReceivedRequest&) {
    release.WaitForNotificationWithTimeout(absl::Seconds(10));
    return CannedResponse{};
  });
  Client client(
      ClientOptions{.connect_timeout = absl::Seconds(5), .timeout = absl::Milliseconds(200)});
  Request request;
  request.url = MustParse(server.BaseUrl() + "/slow");
  const absl::StatusOr<Response> answer = client.Do(request);
  release.Notify();
  EXPECT_EQ(answer.status().code(), absl::StatusCode::kDeadlineExceeded) << answer.status();
}

TEST(ClientTest, RefusesAnAnswerOverTheSizeLimit) {
  constexpr size_t kLimit = 100 * 1024;
  struct Case {
    const char* name;
    size_t size;
    bool close_delimited;
    bool fits;
  };
  const Case kCases[] = {
      {"announced, at the limit", kLimit, false, true},
      {"announced, over the limit", kLimit + 1, false, false},
      {"unannounced, at the limit", kLimit, true, true},
      {"unannounced, over the limit", kLimit + 1, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server([&c](const ReceivedRequest&) {
      CannedResponse answer;
      answer.body = std::string(c.size, 'b');
      answer.close_delimited = c.close_delimited;
      return answer;
    });
    Client client(ClientOptions{.max_response_bytes = kLimit});
    Request request;
    request.url = MustParse(server.BaseUrl() + "/big?token=t0ken");
    const absl::StatusOr<Response> answer = client.Do(request);
    if (c.fits) {
      ASSERT_TRUE(answer.ok()) << answer.status();
      EXPECT_EQ(answer->body.size(), c.size);
    } else {
      EXPECT_EQ(answer.status().code(), absl::StatusCode::kResourceExhausted) << answer.status();
      EXPECT_THAT(answer.status().message(), HasSubstr("GET http://127.0.0.1:"));
      EXPECT_THAT(answer.status().message(), HasSubstr("102400 bytes"));
      EXPECT_THAT(answer.status().message(), Not(HasSubstr("t0ken")));
    }
  }
  EXPECT_EQ(ClientOptions().max_response_bytes, size_t{64} << 20);
}

TEST(ClientTest, RefusesHeadersThatWouldSplitTheRequest) {
  Client client;
  Request request;
  request.url = MustParse("http://127.0.0.1:9/");
  request.headers = {{"X-Bad", "a\r\nInjected: 1"}};
  EXPECT_EQ(client.Do(request).status().code(), absl::StatusCode::kInvalidArgument);
  request.headers = {{"X\nBad", "a"}};
  EXPECT_EQ(client.Do(request).status().code(), absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace vornal::httpclient
