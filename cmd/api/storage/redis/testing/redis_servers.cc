#include "cmd/api/storage/redis/testing/redis_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "absl/time/time.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "gtest/gtest.h"
#include "tests/fixtures/servers.h"

namespace vornal::redis::testing {

std::unique_ptr<Client> MakeClient(const std::string& url) {
  absl::StatusOr<ClientOptions> options = ParseRedisUrl(url);
  EXPECT_TRUE(options.ok()) << options.status();
  if (!options.ok()) return nullptr;
  options->dial_timeout = absl::Seconds(1);
  absl::StatusOr<std::unique_ptr<Client>> client = Client::Create(*options);
  EXPECT_TRUE(client.ok()) << client.status();
  if (!client.ok()) return nullptr;
  return *std::move(client);
}
namespace {

std::string MakeTempDir() {
  std::string templ = std::filesystem::temp_directory_path() / "vornal-redis-test-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return "";
  return templ;
}

std::string ExchangeOn(int fd, const sockaddr* addr, socklen_t len, const std::string& request) {
  std::string reply;
  if (connect(fd, addr, len) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) == 1) {
      char buffer[512];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) reply.assign(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

std::string RawExchange(int port, const std::string& request) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ExchangeOn(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0),
                    reinterpret_cast<sockaddr*>(&addr), sizeof addr, request);
}

std::string RawExchangeUnix(const std::string& path, const std::string& request) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return ExchangeOn(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0),
                    reinterpret_cast<sockaddr*>(&addr), sizeof addr, request);
}

TestCertificates MakeTestCertificates(const std::string& dir) {
  {
    std::ofstream ext(dir + "/ext.cnf");
    ext << "subjectAltName=DNS:localhost\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n";
  }
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  const std::string quiet = " >/dev/null 2>&1";
  if (!Run("openssl req -x509" + ec + "-keyout " + dir + "/ca.key -out " + dir +
           "/ca.crt -days 2 -subj /CN=vornal-test-ca" + quiet) ||
      !Run("openssl req" + ec + "-keyout " + dir + "/server.key -out " + dir +
           "/server.csr -subj /CN=localhost" + quiet) ||
      !Run("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.crt -CAkey " + dir +
           "/ca.key -CAcreateserial -out " + dir + "/server.crt -days 2 -extfile " + dir +
           "/ext.cnf" + quiet)) {
    return {};
  }
  return {dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
}

bool TestRedisServer::Launch(const std::vector<std::string>& argv, const std::string& password) {
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Ready when PING is answered: +PONG, or -NOAUTH when a password is set.
  const std::string want = password.empty() ? "+PONG" : "-NOAUTH";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (RawExchange(port_, "PING\r\n").rfind(want, 0) == 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::unique_ptr<TestRedisServer> TestRedisServer::Start(const Config& config) {
  std::unique_ptr<TestRedisServer> server(new TestRedisServer);
  server->dir_ = MakeTempDir();
  server->port_ = vornal::testing::FreeLoopbackPort();
  std::vector<std::string> argv = {"redis-server",
                                   "--port",
                                   std::to_string(server->port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--dir",
                                   server->dir_,
                                   "--loglevel",
                                   "warning"};
  if (!config.password.empty()) argv.insert(argv.end(), {"--requirepass", config.password});
  if (config.replica_of != 0) {
    argv.insert(argv.end(), {"--replicaof", "127.0.0.1", std::to_string(config.replica_of)});
  }
  if (config.unix_socket) {
    server->unix_path_ = server->dir_ + "/redis.sock";
    argv.insert(argv.end(), {"--unixsocket", server->unix_path_, "--unixsocketperm", "700"});
  }
  if (config.tls) {
    server->certificates_ = MakeTestCertificates(server->dir_);
    if (server->certificates_.ca_file.empty()) {
      ADD_FAILURE() << "openssl could not make the test certificates";
      return nullptr;
    }
    server->tls_port_ = vornal::testing::FreeLoopbackPort();
    argv.insert(argv.end(),
                {"--tls-port", std::to_string(server->tls_port_), "--tls-cert-file",
                 server->certificates_.cert_file, "--tls-key-file", server->certificates_.key_file,
                 "--tls-ca-cert-file", server->certificates_.ca_file, "--tls-auth-clients", "no"});
  }
  if (!server->Launch(argv, config.password)) {
    ADD_FAILURE() << "redis-server did not start";
    return nullptr;
  }
  return server;
}

std::unique_ptr<TestRedisServer> TestRedisServer::StartSentinel(int primary_port,
                                                                const std::string& name) {
  std::unique_ptr<TestRedisServer> server(new TestRedisServer);
  server->dir_ = MakeTempDir();
  server->port_ = vornal::testing::FreeLoopbackPort();
  const std::string conf = server->dir_ + "/sentinel.conf";
  {
    std::ofstream out(conf);
    out << "port " << server->port_ << "\nbind 127.0.0.1\ndir " << server->dir_
        << "\nsentinel monitor " << name << " 127.0.0.1 " << primary_port << " 1\n";
  }
  if (!server->Launch({"redis-sentinel", conf, "--loglevel", "warning"}, "")) {
    ADD_FAILURE() << "redis-sentinel did not start";
    return nullptr;
  }
  return server;
}

TestRedisServer::~TestRedisServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 250 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (i == 249) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

void UseOwnRedisServer() {
  static const std::unique_ptr<TestRedisServer> own = [] {
    std::unique_ptr<TestRedisServer> server = TestRedisServer::Start({});
    if (server != nullptr) {
      const std::string url = "redis://127.0.0.1:" + std::to_string(server->port());
      setenv("VORNAL_TEST_REDIS_URL", url.c_str(), 1);
    }
    return server;
  }();
  ASSERT_NE(own, nullptr) << "no Redis server of this test program's own";
}

}  // namespace vornal::redis::testing
