#include "cmd/api/settings/registry.h"

#include <CLI/CLI.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/api/settings/option_spec.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::settings {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A registry with every option of vornal-api over a fake environment, and its command line.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : registry_(EnvFrom(env_)) {
    for (const OptionSpec& def : AllOptions()) registry_.Add(def);
    registry_.BindTo(app_);
  }

  static Registry::EnvLookup EnvFrom(const std::map<std::string, std::string>& env) {
    return [&env](const std::string& name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }

  // Parses `args` (without the program name) as the command does; the parser's message on
  // failure.
  std::optional<std::string> Parse(std::vector<std::string> args) {
    std::vector<const char*> raw = {"vornal-api"};
    for (const std::string& arg : args) raw.push_back(arg.c_str());
    const std::vector<std::string> normalized =
        registry_.NormalizeArgs(static_cast<int>(raw.size()), raw.data());
    std::vector<const char*> argv;
    for (const std::string& arg : normalized) argv.push_back(arg.c_str());
    try {
      app_.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
      return e.what();
    }
    return Registry::UnknownOptionsMessage(app_);
  }

  std::map<std::string, std::string> env_;
  Registry registry_;
  CLI::App app_{"", "vornal-api"};
};

TEST_F(RegistryTest, CommandLineBeatsEnvironmentBeatsDefault) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::uint16_t want_port;
  };
  const Case kCases[] = {
      {"default", {}, {}, 3000},
      {"environment", {}, {{"PORT", "4000"}}, 4000},
      {"command line over environment", {"--port", "5000"}, {{"PORT", "4000"}}, 5000},
      {"command line with equals sign", {"--port=5000"}, {}, 5000},
      {"command line giving the default", {"--port", "3000"}, {{"PORT", "4000"}}, 3000},
      {"last of two on the command line", {"--port=1", "--port=2"}, {}, 2},
      {"empty environment counts as unset", {}, {{"PORT", ""}}, 3000},
      {"junk in the environment reads as 0", {}, {{"PORT", "abc"}}, 0},
      {"hexadecimal in the environment", {}, {{"PORT", "0x10"}}, 16},
      {"positional arguments are ignored", {"serve", "--port", "7", "now"}, {}, 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = c.env;
    Registry registry(EnvFrom(env));
    for (const OptionSpec& def : AllOptions()) registry.Add(def);
    CLI::App app{"", "vornal-api"};
    registry.BindTo(app);
    std::vector<const char*> argv = {"vornal-api"};
    for (const std::string& arg : c.args) argv.push_back(arg.c_str());
    ASSERT_NO_THROW(app.parse(static_cast<int>(argv.size()), argv.data()));
    EXPECT_EQ(registry.GetUint16("port"), c.want_port);
  }
}

TEST_F(RegistryTest, EnvironmentIsReadWhenTheSettingIsRead) {
  ASSERT_EQ(Parse({}), std::nullopt);
  EXPECT_EQ(registry_.GetString("console-url"), "");
  env_["CONSOLE_URL"] = "https://console.test";
  EXPECT_EQ(registry_.GetString("console-url"), "https://console.test");
}

TEST_F(RegistryTest, LenientEnvironmentReadings) {
  env_ = {{"DEVICE_ONLINE_HEARTBEAT_SECS", "ten"},
          {"DEBUG", "yes"},
          {"TRACE", "1"},
          {"SHOW_HIDDEN", "True"},
          {"PROMETHEUS_PORT", "1.5"}};
  ASSERT_EQ(Parse({}), std::nullopt);
  EXPECT_EQ(registry_.OutOfRangeMessage(), std::nullopt);
  EXPECT_EQ(registry_.GetUint8("device-online-heartbeat-secs"), 0);
  EXPECT_FALSE(registry_.GetBool("debug"));
  EXPECT_TRUE(registry_.GetBool("trace"));
  EXPECT_TRUE(registry_.GetBool("show-hidden"));
  EXPECT_EQ(registry_.GetUint16("prometheus-port"), 0);
  EXPECT_EQ(registry_.GetUint16("tls-port"), 3001);
  EXPECT_EQ(registry_.GetString("gitlab-base-url"), "https://gitlab.com");
}

TEST_F(RegistryTest, EnvironmentNumbersOutsideTheirRangeAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"16-bit above its range",
       {},
       {{"PORT", "70000"}},
       "PORT: invalid value \"70000\": not an unsigned number below 65536"},
      {"one above the 16-bit range in hexadecimal",
       {},
       {{"TLS_PORT", "0x10000"}},
       "TLS_PORT: invalid value \"0x10000\": not an unsigned number below 65536"},
      {"8-bit above its range",
       {},
       {{"DEVICE_ONLINE_HEARTBEAT_SECS", "256"}},
       "DEVICE_ONLINE_HEARTBEAT_SECS: invalid value \"256\": not an unsigned number below 256"},
      {"negative",
       {},
       {{"PROMETHEUS_PORT", "-1"}},
       "PROMETHEUS_PORT: invalid value \"-1\": not an unsigned number below 65536"},
      {"beyond 64 bits",
       {},
       {{"PROMETHEUS_TLS_PORT", "99999999999999999999999"}},
       "PROMETHEUS_TLS_PORT: invalid value \"99999999999999999999999\": not an unsigned number "
       "below 65536"},
      {"largest 16-bit", {}, {{"PORT", "65535"}}, std::nullopt},
      {"32-bit above its range",
       {},
       {{"MAX_HANDLERS", "4294967296"}},
       "MAX_HANDLERS: invalid value \"4294967296\": not an unsigned number below 4294967296"},
      {"a count past 16 bits", {}, {{"MAX_TUNNELS_PER_USER", "4294967295"}}, std::nullopt},
      {"largest 8-bit", {}, {{"DEVICE_ONLINE_HEARTBEAT_SECS", "255"}}, std::nullopt},
      {"minus zero", {}, {{"PORT", "-0"}}, std::nullopt},
      {"no number reads as 0", {}, {{"PORT", "abc"}}, std::nullopt},
      {"empty counts as unset", {}, {{"PORT", ""}}, std::nullopt},
      {"a text option holds any number", {}, {{"EMAIL_DOMAIN", "70000"}}, std::nullopt},
      {"the command line wins and was checked there",
       {"--port=5"},
       {{"PORT", "70000"}},
       std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    env_ = c.env;
    ASSERT_EQ(Parse(c.args), std::nullopt);
    EXPECT_EQ(registry_.OutOfRangeMessage(), c.want);
  }
}

// The counts that a large deployment takes past 65535 read at 32 bits.
TEST_F(RegistryTest, CountsPastSixteenBitsKeepTheirValue) {
  ASSERT_EQ(Parse({"--max-handlers=100000", "--metrics-series-per-user-per-sec", "5000000"}),
            std::nullopt);
  EXPECT_EQ(registry_.GetUint32("max-handlers"), 100000u);
  EXPECT_EQ(registry_.GetUint32("metrics-series-per-user-per-sec"), 5000000u);
  EXPECT_THAT(registry_.Dump(), HasSubstr(" max-handlers:100000 "));
}

TEST_F(RegistryTest, EmptyValueAfterEqualsSignIsTheValue) {
  env_ = {{"CONSOLE_URL", "https://env.test"}};
  ASSERT_EQ(Parse({"--console-url=", "--port=5", "--", "--tls-key="}), std::nullopt);
  EXPECT_EQ(registry_.GetString("console-url"), "");
  EXPECT_EQ(registry_.GetUint16("port"), 5);
  EXPECT_EQ(registry_.GetString("tls-key"), "");
}

TEST_F(RegistryTest, BooleanOptionsOnTheCommandLine) {
  env_ = {{"DEBUG", "true"}, {"SYSTEMD", "false"}};
  ASSERT_EQ(Parse({"--trace", "--debug=false", "--systemd=T"}), std::nullopt);
  EXPECT_TRUE(registry_.GetBool("trace"));
  EXPECT_FALSE(registry_.GetBool("debug"));
  EXPECT_TRUE(registry_.GetBool("systemd"));
  EXPECT_FALSE(registry_.GetBool("show-hidden"));
}

TEST_F(RegistryTest, StrictCommandLineErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* want_in_message;
  };
  const Case kCases[] = {
      {"8-bit above 255", {"--device-online-heartbeat-secs", "300"}, "300"},
      {"16-bit above 65535", {"--port=65536"}, "65536"},
      {"32-bit above 4294967295", {"--metrics-max-points=4294967296"}, "4294967296"},
      {"negative", {"--port=-1"}, "-1"},
      {"not a number", {"--port", "abc"}, "abc"},
      {"not a boolean", {"--debug=yes"}, "yes"},
      {"missing value", {"--port"}, "--port"},
      {"unknown option", {"--colour", "red"}, "unknown option: --colour"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CLI::App app{"", "vornal-api"};
    std::map<std::string, std::string> env;
    Registry registry(EnvFrom(env));
    for (const OptionSpec& def : AllOptions()) registry.Add(def);
    registry.BindTo(app);
    std::vector<const char*> argv = {"vornal-api"};
    for (const std::string& arg : c.args) argv.push_back(arg.c_str());
    std::optional<std::string> message;
    try {
      app.parse(static_cast<int>(argv.size()), argv.data());
      message = Registry::UnknownOptionsMessage(app);
    } catch (const CLI::ParseError& e) {
      message = e.what();
    }
    ASSERT_TRUE(message.has_value());
    EXPECT_THAT(*message, HasSubstr(c.want_in_message));
  }
}

TEST_F(RegistryTest, UnknownOptionMessageLeavesTheValueOut) {
  const std::optional<std::string> message = Parse({"--admin-pasword=hunter2", "--x"});
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message, "unknown options: --admin-pasword, --x");
}

TEST_F(RegistryTest, DumpMasksSecretsAndUserInformation) {
  env_ = {{"ADMIN_PASSWORD", "pw-secret"},
          {"SENDGRID_PASSWORD", "sg-secret"},
          {"SMTP_URL", "smtp://me:smtp-secret@mail:25"},
          {"DEVICE_ONLINE_HEARTBEAT_SECS", "30"},
          {"DEBUG", "1"}};
  ASSERT_EQ(Parse({"--github-client-secret=gh-secret", "--gitlab-client-secret", "gl-secret",
                   "--stripe-access-token=st-secret", "--token-signing-key=tk-secret",
                   "--metrics-store-url=influx://ms-secret@db:8086/org?token=q-secret"}),
            std::nullopt);
  const std::string dump = registry_.Dump();
  for (const char* secret : {"pw-secret", "sg-secret", "smtp-secret", "gh-secret", "gl-secret",
                             "st-secret", "tk-secret", "ms-secret", "q-secret"}) {
    SCOPED_TRACE(secret);
    EXPECT_THAT(dump, Not(HasSubstr(secret)));
  }
  EXPECT_EQ(
      dump,
      "map[admin-password:*** body-timeout-secs:10 code-grants-per-address-per-min:30 "
      "console-url: debug:true "
      "device-online-heartbeat-secs:30 "
      "email-domain: first-message-timeout-secs:10 github-client-id: github-client-secret:*** "
      "github-redirect-uri:https://console.vornal.io/oauth/github/callback "
      "gitlab-base-url:https://gitlab.com gitlab-client-id: gitlab-client-secret:*** "
      "gitlab-redirect-uri:https://console.vornal.io/oauth/gitlab/callback "
      "head-timeout-secs:10 http2-idle-timeout-secs:300 idle-timeout-secs:120 "
      "lambda-allow-private-addresses:false max-address-connections:0 max-connection-handlers:100 "
      "max-connection-header-kib:1024 max-connections:0 max-file-size-mib:1024 "
      "max-handlers:24000 max-header-fields:256 max-header-kib:64 max-held-mib:0 max-lambda-runs:0 "
      "max-queued-requests:0 max-request-threads:0 max-stream-threads:0 "
      "max-tunnels-per-user:20000 "
      "metrics-max-answer-mib:16 metrics-max-points:30000 metrics-max-series-per-report:2097152 "
      "metrics-queries-per-user:0 metrics-series-per-user-per-sec:1000000 "
      "metrics-store-url:influx://db:8086/org min-body-rate:1024 "
      "payment-calls-per-user-per-min:30 port:3000 prometheus-port:9090 "
      "prometheus-tls-port:9091 sendgrid-password:*** sendgrid-username: show-hidden:false "
      "signups-per-address-per-hour:30 signups-per-email-per-hour:5 smtp-url:smtp://mail:25 "
      "stripe-access-token:*** systemd:false tls-crt: tls-key: "
      "tls-port:3001 token-signing-key:*** trace:false write-timeout-secs:60]");
}

TEST_F(RegistryTest, KeysAreTheOptionsInOrder) {
  const std::vector<std::string> keys = registry_.Keys();
  EXPECT_EQ(keys.size(), 58u);  // 57 options and the token-signing key
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(registry_.GetString("no-such-setting"), "");
}

}  // namespace
}  // namespace vornal::settings
