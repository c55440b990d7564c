#include "pkg/httpclient/url.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/httpclient/form_values.h"

namespace vornal::httpclient {
namespace {

TEST(UrlTest, TakesApart) {
  struct Case {
    const char* name;
    const char* text;
    const char* scheme;
    const char* user;
    const char* password;
    bool has_user;
    const char* host;
    const char* port;
    const char* path;
    const char* raw_query;
    const char* string;
    const char* redacted;
  };
  const Case kCases[] = {
      {"every part", "VictoriaMetrics://u%40x:p%2Fw@vm.example:8428/base?extra_label=a%3Db&t=1",
       "victoriametrics", "u@x", "p/w", true, "vm.example", "8428", "/base",
       "extra_label=a%3Db&t=1", "victoriametrics://vm.example:8428/base?extra_label=a%3Db&t=1",
       "victoriametrics://vm.example:8428/base"},
      {"token as user", "influx://tok3n@db:8086/my%20org", "influx", "tok3n", "", true, "db",
       "8086", "/my%20org", "", "influx://db:8086/my%20org", "influx://db:8086/my%20org"},
      {"no port, no path", "http://localhost", "http", "", "", false, "localhost", "", "/", "",
       "http://localhost/", "http://localhost/"},
      {"ipv6", "http://[::1]:9/x", "http", "", "", false, "[::1]", "9", "/x", "",
       "http://[::1]:9/x", "http://[::1]:9/x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Url> url = Url::Parse(c.text);
    ASSERT_TRUE(url.ok()) << url.status();
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->user(), c.user);
    EXPECT_EQ(url->password(), c.password);
    EXPECT_EQ(url->has_user(), c.has_user);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->raw_query(), c.raw_query);
    EXPECT_EQ(url->String(), c.string);
    EXPECT_EQ(url->Redacted(), c.redacted);
    EXPECT_EQ(RedactedUrl(c.text), c.redacted);
  }
  EXPECT_EQ(Url::Parse("influx://db:8086/my%20org")->DecodedPath(), "/my org");
}

TEST(UrlTest, RefusesWhatIsNoAbsoluteUrl) {
  for (const char* text : {"", "no scheme", "http://", "http://host:port/", "://x"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Url::Parse(text).status().code(), absl::StatusCode::kInvalidArgument);
  }
  // Credentials never reach the error text.
  const absl::Status status = Url::Parse("http://user:s3cret@host:notaport/").status();
  EXPECT_THAT(status.message(), ::testing::Not(::testing::HasSubstr("s3cret")));
  EXPECT_EQ(RedactedUrl("http://user:s3cret@host:notaport/"), "<invalid URL>");
}

TEST(FormValuesTest, EncodesEveryReservedByte) {
  FormValues values;
  values.Add("match[]", "up{job=\"a b\"}").Add("match[]", "x/y&z").Add("empty", "");
  EXPECT_EQ(values.Encode(), "match%5B%5D=up%7Bjob%3D%22a%20b%22%7D&match%5B%5D=x%2Fy%26z&empty=");
  EXPECT_EQ(values.AppendTo(""), values.Encode());
  EXPECT_EQ(FormValues().Add("a", "1").AppendTo("t=2"), "t=2&a=1");
  EXPECT_EQ(FormValues().AppendTo("t=2"), "t=2");
  EXPECT_EQ(PercentDecode(PercentEncode("ä/%?=&+~-._")), "ä/%?=&+~-._");
  EXPECT_EQ(PercentDecode("%zz%4"), "%zz%4");
}

}  // namespace
}  // namespace vornal::httpclient
