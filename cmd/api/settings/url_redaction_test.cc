#include "cmd/api/settings/url_redaction.h"

#include <string>

#include "gtest/gtest.h"

namespace vornal::settings {
namespace {

TEST(RedactUrlTest, KeepsSchemeHostPortAndPathOnly) {
  struct Case {
    const char* name;
    const char* url;
    const char* want;
  };
  const Case kCases[] = {
      {"empty", "", ""},
      {"no credentials", "victoriametrics://vm:8428", "victoriametrics://vm:8428"},
      {"token as user name", "influx://s3cr3t@db:8086/org", "influx://db:8086/org"},
      {"user and password", "smtp://me:p4ss@mail.example.com:587", "smtp://mail.example.com:587"},
      {"query and fragment", "influx://db:8086/org?token=s3cr3t#x", "influx://db:8086/org"},
      {"password with slash and at sign", "smtp://me:a/b@c@mail:25", "smtp://mail:25"},
      {"password with question mark", "smtp://me:a?b@mail:25", "smtp://mail:25"},
      {"no scheme", "me:p4ss@mail:25", "mail:25"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactUrl(c.url), c.want);
  }
}

}  // namespace
}  // namespace vornal::settings
