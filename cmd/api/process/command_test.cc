// The command vornal-api, run as a child process the way a deployment runs it, plus the
// logging set-up in process.

#include "cmd/api/process/command.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "cmd/api/settings/option_spec.h"
#include "cmd/api/settings/registry.h"
#include "cmd/api/testing/api_process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/httpclient/loopback_http_server.h"
#include "pkg/log/captured_log.h"
#include "pkg/log/log.h"
#include "tests/fixtures/servers.h"

namespace vornal::app {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The binary under its shorter name here.
using Service = ApiProcess;

// The port of the "Listening for gRPC and REST" line, or 0.
int ListeningPort(Service& service) { return service.ListeningPort(); }

// Sends a raw HTTP/1.1 request to 127.0.0.1:`port` and returns the whole answer.
std::string HttpGet(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounded, so that a server that never answers fails the test instead of hanging it.
  timeval timeout = {.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) {
        answer.append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  return answer;
}

// An HTTP/2 connection by prior knowledge to 127.0.0.1:`port`, in clear text or over TLS with
// "h2" by ALPN (the certificate is not checked). Reads are bounded, so that a server that never
// answers fails the test instead of hanging it.
class H2Connection {
 public:
  H2Connection(int port, bool tls) : port_(port), tls_(tls) {}
  ~H2Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  // Connects, sends the client preface and an empty SETTINGS frame, and reads the first bytes
  // the server sends back (its SETTINGS): the connection is being served then.
  bool Open() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout = {.tv_sec = 10, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
    if (tls_) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      static const unsigned char kH2[] = {2, 'h', '2'};
      if (ctx_ == nullptr || SSL_CTX_set_alpn_protos(ctx_, kH2, sizeof(kH2)) != 0) return false;
      ssl_ = SSL_new(ctx_);
      if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) return false;
      const unsigned char* alpn = nullptr;
      unsigned int alpn_size = 0;
      SSL_get0_alpn_selected(ssl_, &alpn, &alpn_size);
      if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_size) != "h2") return false;
    }
    const std::string hello = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                              std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
    if (Write(hello) != static_cast<ssize_t>(hello.size())) return false;
    return !ReadSome().empty();
  }

  // Everything the server sends until it closes the connection.
  std::string ReadToEnd() {
    std::string all;
    for (std::string part; !(part = ReadSome()).empty();) all += part;
    return all;
  }

 private:
  ssize_t Write(const std::string& bytes) {
    if (!tls_) return write(fd_, bytes.data(), bytes.size());
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  }
  // One read; empty at the end of the connection, on an error or when the time is up.
  std::string ReadSome() {
    char buf[4096];
    const ssize_t n = tls_ ? SSL_read(ssl_, buf, sizeof(buf)) : read(fd_, buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  const int port_;
  const bool tls_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// A temporary folder for files a start needs, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vornal-api-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name, const std::string& content) const {
    const std::string path = (path_ / name).string();
    std::ofstream(path) << content;
    return path;
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

TEST(VornalApiTest, HelpListsEveryOptionAndExitsWithoutStarting) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    Service service({flag});
    ASSERT_TRUE(ExitedWith(service.WaitForExit(), 0));
    for (const settings::OptionSpec& def : settings::AllOptions()) {
      EXPECT_THAT(service.Stdout(), HasSubstr("--" + std::string(def.name)));
      EXPECT_THAT(service.Stdout(), HasSubstr(std::string(def.help)));
    }
    EXPECT_THAT(service.Stdout(), HasSubstr("(default 3000)"));
    EXPECT_THAT(service.Stderr(), Not(HasSubstr("Listening")));
  }
}

TEST(VornalApiTest, CommandLineBeatsEnvironmentBeatsDefault) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* want_in_dump;
  };
  const Case kCases[] = {
      {"default", {}, {}, " console-url: "},
      {"environment", {}, {{"CONSOLE_URL", "https://env.test"}}, " console-url:https://env.test "},
      {"command line over environment",
       {"--console-url", "https://cli.test"},
       {{"CONSOLE_URL", "https://env.test"}},
       " console-url:https://cli.test "},
      {"empty environment is unset",
       {},
       {{"GITLAB_BASE_URL", ""}},
       " gitlab-base-url:https://gitlab.com "},
      {"8-bit setting from the environment",
       {},
       {{"DEVICE_ONLINE_HEARTBEAT_SECS", "255"}},
       " device-online-heartbeat-secs:255 "},
      {"unreadable boolean is false", {}, {{"SHOW_HIDDEN", "yes"}}, " show-hidden:false "},
      {"boolean from the environment", {}, {{"SHOW_HIDDEN", "1"}}, " show-hidden:true "},
      {"port from the command line over PORT", {"--port=0"}, {{"PORT", "1"}}, " port:0 "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--debug");
    Service service(args, c.env);
    const std::optional<std::string> dump = service.WaitForLine("Using settings: map[");
    ASSERT_TRUE(dump.has_value()) << service.Stderr();
    EXPECT_THAT(*dump, HasSubstr(c.want_in_dump));
    EXPECT_THAT(*dump, StartsWith("time="));
    EXPECT_THAT(*dump, HasSubstr(" level=debug msg=\"Using settings: map[admin-password:***"));
    service.Signal(SIGINT);
    EXPECT_TRUE(ExitedWith(service.WaitForExit(), 0));
  }
}

TEST(VornalApiTest, LevelAndFormatOfTheLog) {
  {
    Service service({});  // info: no dump
    ASSERT_TRUE(service.WaitUntilStarted());
    service.Signal(SIGINT);
    ASSERT_TRUE(ExitedWith(service.WaitForExit(), 0));
    EXPECT_THAT(service.Stderr(), Not(HasSubstr("Using settings")));
    for (const std::string& line : service.Lines()) EXPECT_THAT(line, StartsWith("time=\""));
  }
  {
    Service service({"--systemd", "--trace"}, {{"DEBUG", "1"}});
    ASSERT_TRUE(service.WaitUntilStarted());
    ASSERT_TRUE(service.WaitForLine("Using settings").has_value());
    service.Signal(SIGINT);
    ASSERT_TRUE(ExitedWith(service.WaitForExit(), 0));
    ASSERT_FALSE(service.Lines().empty());
    for (const std::string& line : service.Lines()) {
      EXPECT_THAT(line, AllOf(StartsWith("level="), Not(HasSubstr("time="))));
    }
  }
}

TEST(VornalApiTest, SettingsDumpNeverShowsASecret) {
  // The metrics store must answer its health check for the start to get to the dump.
  httpclient::LoopbackHttpServer influx([](const httpclient::ReceivedRequest&) {
    return httpclient::CannedResponse{200, "OK", {}, R"({"status":"pass"})"};
  });
  const std::string influx_host = "127.0.0.1:" + std::to_string(influx.port());
  Service service(
      {"--debug", "--admin-password=cli-admin-secret", "--github-client-secret",
       "cli-github-secret", "--token-signing-key=cli-signing-secret-of-at-least-32-bytes",
       "--smtp-url=smtp://mailer:cli-smtp-secret@mail.test:587"},
      {{"GITLAB_CLIENT_SECRET", "env-gitlab-secret"},
       {"SENDGRID_PASSWORD", "env-sendgrid-secret"},
       {"STRIPE_ACCESS_TOKEN", "env-stripe-secret"},
       {"METRICS_STORE_URL",
        "influx://env-metrics-secret@" + influx_host + "/org?token=env-query-secret"}});
  const std::optional<std::string> dump = service.WaitForLine("Using settings");
  ASSERT_TRUE(dump.has_value()) << service.Stderr();
  service.Signal(SIGINT);
  ASSERT_TRUE(ExitedWith(service.WaitForExit(), 0));
  for (const char* secret :
       {"cli-admin-secret", "cli-github-secret", "cli-signing-secret", "cli-smtp-secret", "mailer",
        "env-gitlab-secret", "env-sendgrid-secret", "env-stripe-secret", "env-metrics-secret",
        "env-query-secret", "test-signing-key", "test-admin-password"}) {
    SCOPED_TRACE(secret);
    EXPECT_THAT(service.Stderr(), Not(HasSubstr(secret)));
  }
  for (const char* masked :
       {"admin-password:***", "github-client-secret:***", "gitlab-client-secret:***",
        "sendgrid-password:***", "stripe-access-token:***", "token-signing-key:***",
        "smtp-url:smtp://mail.test:587 "}) {
    EXPECT_THAT(*dump, HasSubstr(masked));
  }
  EXPECT_THAT(*dump, HasSubstr("metrics-store-url:influx://" + influx_host + "/org "));
}

TEST(VornalApiTest, InterruptShutsDownAndEndsWithZero) {
  Service service({});
  ASSERT_TRUE(service.WaitUntilStarted()) << service.Stderr();
  service.Signal(SIGINT);
  service.Signal(SIGINT);  // a second interrupt during the shutdown changes nothing
  ASSERT_TRUE(ExitedWith(service.WaitForExit(), 0)) << service.Stderr();
  const std::vector<std::string>& lines = service.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[lines.size() - 3], EndsWith("level=info msg=\"Vornal API service started\""));
  EXPECT_THAT(lines[lines.size() - 2], EndsWith("level=info msg=\"HTTP2 endpoint shutdown\""));
  EXPECT_THAT(lines[lines.size() - 1], EndsWith("level=info msg=\"Shutting down\""));
}

TEST(VornalApiTest, ShutdownTellsTheServicesInOrderAtTraceLevel) {
  Service service({"--trace"});
  ASSERT_TRUE(service.WaitUntilStarted()) << service.Stderr();
  service.Signal(SIGINT);
  ASSERT_TRUE(ExitedWith(service.WaitForExit(), 0)) << service.Stderr();
  // In this order, whatever else the trace level adds between them.
  const std::vector<std::string> want = {
      "level=info msg=\"Vornal API service started\"",
      "level=trace msg=\"ArrowFlightServer:Shutdown()\"",
      "level=trace msg=\"Shutdown()\" component=AgentGrpcServer",
      "level=info msg=\"HTTP2 endpoint shutdown\"",
      "level=info msg=\"Shutting down\"",
  };
  size_t next = 0;
  for (const std::string& line : service.Lines()) {
    if (next < want.size() && absl::EndsWith(line, want[next])) ++next;
  }
  EXPECT_EQ(next, want.size()) << "missing: " << (next < want.size() ? want[next] : "") << "\n"
                               << service.Stderr();
}

TEST(VornalApiTest, TerminateSignalEndsWithoutTheShutdown) {
  Service service({});
  ASSERT_TRUE(service.WaitUntilStarted());
  service.Signal(SIGTERM);
  const int status = service.WaitForExit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_THAT(service.Stderr(), Not(HasSubstr("shutdown")));
  EXPECT_THAT(service.Stderr(), Not(HasSubstr("Shutting down")));
}

TEST(VornalApiTest, CommandLineAndEnvironmentErrorsFailExecuting) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* want_error;
  };
  const Case kCases[] = {
      {"unknown option", {"--colour=red"}, {}, "error=\"unknown option: --colour\""},
      {"8-bit option above 255", {"--device-online-heartbeat-secs", "300"}, {}, "300"},
      {"16-bit option not a number", {"--port", "abc"}, {}, "abc"},
      {"boolean not a boolean", {"--debug=yes"}, {}, "yes"},
      // Not the low bits of the number: 70000 would listen on 4464, 300 beat every 44 seconds.
      // (PORT itself is the registry test's: every start here names --port.)
      {"16-bit number above its range in the environment",
       {},
       {{"TLS_PORT", "70000"}},
       "TLS_PORT: invalid value \\\"70000\\\": not an unsigned number below 65536"},
      {"8-bit number above its range in the environment",
       {},
       {{"DEVICE_ONLINE_HEARTBEAT_SECS", "300"}},
       "DEVICE_ONLINE_HEARTBEAT_SECS: invalid value"},
      {"negative number in the environment", {}, {{"PROMETHEUS_PORT", "-1"}}, "PROMETHEUS_PORT"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Service service(c.args, c.env);
    ASSERT_TRUE(ExitedWith(service.WaitForExit(), 1));
    const std::string err = service.Stderr();
    EXPECT_THAT(err, HasSubstr("Error: "));
    EXPECT_THAT(err, HasSubstr("Usage: vornal-api"));
    EXPECT_THAT(err, HasSubstr("--tls-port"));
    ASSERT_FALSE(service.Lines().empty());
    EXPECT_THAT(
        service.Lines().back(),
        AllOf(HasSubstr("level=fatal msg=\"Failed executing\" error="), HasSubstr(c.want_error)));
    EXPECT_THAT(err, Not(HasSubstr("Listening")));
  }
}

TEST(VornalApiTest, EmptyOrShortTokenSigningKeyIsRefused) {
  const std::string key31(31, 'k');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* want_fatal;  // null: starts
  };
  const Case kCases[] = {
      {"empty in the environment", {}, {{"TOKEN_SIGNING_KEY", ""}}, "No token signing key"},
      {"emptied on the command line", {"--token-signing-key="}, {}, "No token signing key"},
      {"one byte", {}, {{"TOKEN_SIGNING_KEY", "k"}}, "shorter than 32 bytes"},
      {"31 bytes", {"--token-signing-key=" + key31}, {}, "shorter than 32 bytes"},
      {"32 bytes", {}, {{"TOKEN_SIGNING_KEY", key31 + "k"}}, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Service service(c.args, c.env);
    if (c.want_fatal == nullptr) {
      ASSERT_TRUE(service.WaitUntilStarted()) << service.Stderr();
      service.Signal(SIGINT);
      EXPECT_TRUE(ExitedWith(service.WaitForExit(), 0));
      continue;
    }
    ASSERT_TRUE(ExitedWith(service.WaitForExit(), 1)) << service.Stderr();
    EXPECT_THAT(service.Stderr(), Not(HasSubstr("Listening")));
    EXPECT_THAT(service.Stderr(), Not(HasSubstr(key31)));
    ASSERT_FALSE(service.Lines().empty());
    EXPECT_THAT(service.Lines().back(), AllOf(HasSubstr("level=fatal"), HasSubstr(c.want_fatal),
                                              HasSubstr("openssl rand -base64 48")));
  }
}

TEST(VornalApiTest, StartsOnlyWithItsStoresAndSoundSettings) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* want_fatal;  // null: starts
  };
  const Case kCases[] = {
      {"no MongoDB URL", {{"MONGO_URL", ""}}, "msg=\"A MONGO_URL is required\""},
      {"MONGODB_URI when MONGO_URL is empty",
       {{"MONGO_URL", ""}, {"MONGODB_URI", vornal::testing::MongoUrlForTest()}},
       nullptr},
      {"no Redis URL", {{"REDIS_URL", ""}}, "msg=\"No Redis URL is set"},
      {"REDISTOGO_URL when REDIS_URL is empty",
       {{"REDIS_URL", ""}, {"REDISTOGO_URL", vornal::testing::RedisUrl()}},
       nullptr},
      {"empty admin password", {{"ADMIN_PASSWORD", ""}}, "msg=\"No administrator password"},
      {"admin password bcrypt would shorten",
       {{"ADMIN_PASSWORD", std::string(73, 'p')}},
       "msg=\"Failed hashing password for admin user\""},
      {"heartbeat of 1 second",
       {{"DEVICE_ONLINE_HEARTBEAT_SECS", "1"}},
       "msg=\"The device online heartbeat must be at least 2 seconds\" "
       "device-online-heartbeat-secs=1"},
      {"heartbeat of 2 seconds", {{"DEVICE_ONLINE_HEARTBEAT_SECS", "2"}}, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Service service({}, c.env);
    if (c.want_fatal == nullptr) {
      ASSERT_TRUE(service.WaitUntilStarted()) << service.Stderr();
      service.Signal(SIGINT);
      EXPECT_TRUE(ExitedWith(service.WaitForExit(), 0));
      continue;
    }
    ASSERT_TRUE(ExitedWith(service.WaitForExit(), 1)) << service.Stderr();
    ASSERT_FALSE(service.Lines().empty());
    EXPECT_THAT(service.Lines().back(), AllOf(HasSubstr("level=fatal"), HasSubstr(c.want_fatal)));
    EXPECT_THAT(service.Stderr(), Not(HasSubstr("Vornal API service started")));
  }
}

TEST(VornalApiTest, ServesTheRouterOnTheListenedPort) {
  Service service({});
  const int port = ListeningPort(service);
  ASSERT_GT(port, 0) << service.Stderr();
  ASSERT_TRUE(service.WaitUntilStarted());
  EXPECT_THAT(HttpGet(port, "/no/such/route"), StartsWith("HTTP/1.1 404"));
  service.Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(service.WaitForExit(), 0));
}

TEST(VornalApiTest, TlsListenerOnlyWithCertificateAndKey) {
  TempDir dir;
  const std::string junk_crt = dir.File("junk.crt", "not a certificate");
  const std::string junk_key = dir.File("junk.key", "not a key");
  const std::string missing = dir.Path("missing.pem");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int want_exit;  // -1: keeps running
    std::vector<std::string> want_lines;
    bool want_tls_listener;
  };
  const Case kCases[] = {
      {"only the certificate", {"--tls-crt=" + junk_crt}, -1, {}, false},
      {"missing certificate file",
       {"--tls-crt=" + missing, "--tls-key=" + junk_key},
       1,
       // The Prometheus endpoint, which listens before the REST servers, checks first.
       {"level=fatal msg=\"Non-existent TLS cert file: " + missing + "\""},
       false},
      {"missing key file without a certificate",
       {"--tls-key=" + missing},
       1,
       {"level=fatal msg=\"Non-existent TLS key file: " + missing + "\""},
       false},
      {"unusable certificate and key",
       {"--tls-crt=" + junk_crt, "--tls-key=" + junk_key, "--tls-port=0"},
       -1,
       {"level=error msg=\"Failed serving http2+tls connections\""},
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Service service(c.args);
    if (c.want_exit >= 0) {
      ASSERT_TRUE(ExitedWith(service.WaitForExit(), c.want_exit)) << service.Stderr();
    } else {
      ASSERT_TRUE(service.WaitUntilStarted()) << service.Stderr();
      service.Signal(SIGINT);
      ASSERT_TRUE(ExitedWith(service.WaitForExit(), 0));
    }
    for (const std::string& want : c.want_lines) {
      EXPECT_THAT(service.Stderr(), HasSubstr(want));
    }
    EXPECT_EQ(absl::StrContains(service.Stderr(), "Listening for REST via http2+tls on port "),
              c.want_tls_listener);
  }
}

TEST(VornalApiTest, TlsListenerWithAValidCertificateDrainsLikeThePlainOne) {
  TempDir dir;
  const std::string crt = dir.Path("server.crt");
  const std::string key = dir.Path("server.key");
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-subj /CN=localhost "
      "-days 1 -keyout " +
      key + " -out " + crt + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
  Service service({"--tls-crt=" + crt, "--tls-key=" + key, "--tls-port=0"});
  const std::optional<std::string> line =
      service.WaitForLine("Listening for REST via http2+tls on port ");
  ASSERT_TRUE(line.has_value()) << service.Stderr();
  const int tls_port = std::atoi(line->substr(line->find("on port ") + 8).c_str());
  const int plain_port = ListeningPort(service);
  ASSERT_TRUE(service.WaitUntilStarted());
  // The router answers over TLS, on HTTP/2 by ALPN.
  const std::string curl =
      "curl -sk --http2 -o /dev/null -w '%{http_version} %{http_code}' "
      "--max-time 10 https://127.0.0.1:" +
      std::to_string(tls_port) + "/no/such/route";
  FILE* pipe = popen(curl.c_str(), "r");
  ASSERT_NE(pipe, nullptr) << "cannot run curl";
  char answer[64] = {};
  const size_t n = fread(answer, 1, sizeof(answer) - 1, pipe);
  EXPECT_EQ(pclose(pipe), 0) << "curl failed";
  EXPECT_EQ(std::string(answer, n), "2 404");

  // Idle HTTP/2 connections on either listener are told to go away before they are closed.
  H2Connection plain(plain_port, /*tls=*/false);
  H2Connection tls(tls_port, /*tls=*/true);
  ASSERT_TRUE(plain.Open());
  ASSERT_TRUE(tls.Open());
  service.Signal(SIGINT);
  const std::string kGoAway("\x07\x00\x00\x00\x00\x00", 6);  // type, flags, stream 0
  EXPECT_THAT(plain.ReadToEnd(), HasSubstr(kGoAway)) << "plain listener";
  EXPECT_THAT(tls.ReadToEnd(), HasSubstr(kGoAway)) << "TLS listener";
  ASSERT_TRUE(ExitedWith(service.WaitForExit(), 0));
  EXPECT_THAT(service.Stderr(), Not(HasSubstr("Failed serving")));
}

// The logging set-up in process, over registries of its own.
TEST(InitConfigTest, LevelAndTimestampsFromTheSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    log::Level want_level;
    bool want_timestamps;
  };
  const Case kCases[] = {
      {"nothing set", {}, {}, log::Level::kInfo, true},
      {"debug", {"--debug"}, {}, log::Level::kDebug, true},
      {"trace", {}, {{"TRACE", "true"}}, log::Level::kTrace, true},
      {"trace wins over debug", {"--debug"}, {{"TRACE", "1"}}, log::Level::kTrace, true},
      {"debug switched off on the command line",
       {"--debug=false"},
       {{"DEBUG", "1"}},
       log::Level::kInfo,
       true},
      {"systemd", {"--systemd"}, {}, log::Level::kInfo, false},
  };
  const log::Level saved_level = log::GetLevel();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::map<std::string, std::string> env = c.env;
    settings::Registry registry([&env](const std::string& name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    for (const settings::OptionSpec& def : settings::AllOptions()) registry.Add(def);
    CLI::App app("", "vornal-api");
    registry.BindTo(app);
    std::vector<const char*> argv = {"vornal-api"};
    for (const std::string& arg : c.args) argv.push_back(arg.c_str());
    ASSERT_NO_THROW(app.parse(static_cast<int>(argv.size()), argv.data()));

    initConfig(registry);
    EXPECT_EQ(log::GetLevel(), c.want_level);
    log::CapturedLog captured;
    log::Error("probe");
    ASSERT_EQ(captured.Lines().size(), 1u);
    EXPECT_EQ(absl::StartsWith(captured.Lines()[0], "time="), c.want_timestamps);
  }
  log::SetLevel(saved_level);
  log::SetTimestamps(true);
}

}  // namespace
}  // namespace vornal::app
