// No address can hold a shared resource of the vornal-api binary away from others: the client
// connections of a process at a small descriptor limit, and the password hashing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "pkg/email/testing/fake_smtp_server.h"

namespace vornal::sharestest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kHealth[] = "GET /v1/health HTTP/1.1\r\nHost: shares\r\n\r\n";

// A TCP socket from `source` (a loopback address) to 127.0.0.1:`port`, connecting without
// waiting; -1 when the socket cannot be made.
int ConnectFrom(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until `fd` is writable (connected), sends `request` and reads until the end of an
// answer's head; the head, or what came before the deadline.
std::string Exchange(int fd, std::string_view request, Clock::time_point deadline) {
  auto wait = [&](short events) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(left)) == 1;
  };
  if (!wait(POLLOUT)) return "";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos && wait(POLLIN)) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class ConnectionSharesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test holds more than a thousand sockets itself.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_max, 4096u);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }

  ~ConnectionSharesTest() override {
    for (int fd : held_) ::close(fd);
  }

  // Starts the binary with a descriptor table of 1024, soft and hard, as many services get.
  void Start() {
    api_ = std::make_unique<app::ApiProcess>(std::vector<std::string>{"--max-lambda-runs", "2"},
                                             std::map<std::string, std::string>{}, []() {
                                               rlimit limit{1024, 1024};
                                               if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                                                 _exit(126);
                                             });
    ASSERT_TRUE(api_->WaitUntilStarted()) << api_->Stderr();
    port_ = api_->ListeningPort();
    ASSERT_GT(port_, 0);
  }

  // Opens `count` connections from `source`, each asking for the health answer once and then
  // left idle; returns how many were answered.
  int HoldIdle(const char* source, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      const int fd = ConnectFrom(source, port_);
      if (fd >= 0) fds.push_back(fd);
    }
    int answered = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    for (int fd : fds) {
      if (Exchange(fd, kHealth, std::max(deadline, Clock::now() + std::chrono::milliseconds(5)))
              .starts_with("HTTP/1.1 200")) {
        ++answered;
      }
      held_.push_back(fd);
    }
    return answered;
  }

  // A new client from `source` connects and gets the health answer; how long it took (from
  // before the connect), or a second and more when it did not.
  Clock::duration ServeNewClient(const char* source) {
    const auto start = Clock::now();
    const int fd = ConnectFrom(source, port_);
    if (fd < 0) return std::chrono::hours(1);
    const std::string head = Exchange(fd, kHealth, start + std::chrono::seconds(2));
    ::close(fd);
    if (!head.starts_with("HTTP/1.1 200")) return std::chrono::hours(1);
    return Clock::now() - start;
  }

  std::unique_ptr<app::ApiProcess> api_;
  int port_ = 0;
  std::vector<int> held_;
};

// A thousand idle keep-alive connections, from one address or from four, keep no new client
// of another address out: one address holds a share of the connections, and at the cap the
// connections idle the longest make room.
TEST_F(ConnectionSharesTest, IdleConnectionsKeepNoNewClientOut) {
  struct Case {
    const char* name;
    std::vector<const char*> attackers;
  };
  const std::vector<Case> cases = {
      {"one address", {"127.0.0.2"}},
      {"four addresses", {"127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    if (HasFatalFailure()) return;
    const int each = 1000 / static_cast<int>(c.attackers.size());
    for (const char* attacker : c.attackers) HoldIdle(attacker, each);
    api_->ReadFor(absl::Milliseconds(10));
    for (int i = 0; i < 3; ++i) {
      const Clock::duration took = ServeNewClient("127.0.0.3");
      EXPECT_LT(took, std::chrono::seconds(1))
          << "new client " << i << " took "
          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    for (int fd : held_) ::close(fd);
    held_.clear();
    api_.reset();
  }
}

// One request from `source` on a connection of its own ("Connection: close" is added); the
// answer's status, 0 when none came by `deadline`.
int RequestFrom(const char* source, int port, const std::string& method, const std::string& path,
                const std::string& body, Clock::time_point deadline) {
  const int fd = ConnectFrom(source, port);
  if (fd < 0) return 0;
  const std::string request = absl::StrCat(
      method, " ", path, " HTTP/1.1\r\nHost: shares\r\nConnection: close\r\n",
      "Content-Type: application/json\r\nContent-Length: ", body.size(), "\r\n\r\n", body);
  const std::string head = Exchange(fd, request, deadline);
  ::close(fd);
  int status = 0;
  if (head.size() > 12 && head.starts_with("HTTP/1.1 ")) status = std::atoi(head.c_str() + 9);
  return status;
}

std::string SignUpBody(const std::string& username, const std::string& email) {
  return absl::StrCat(R"({"user":{"first":"Eve","last":"Stranger","email":")", email,
                      R"(","username":")", username, R"(","password":"long-enough-pass"}})");
}

// Sign-ups sent in a loop from four addresses, with names already taken and with fresh ones,
// keep neither the hashing lane nor the processors from another caller: the administrator's
// password grant from a fifth address answers within a second each time.
TEST(PasswordHashingSharesTest, SignUpsInALoopLeaveOthersTheirGrants) {
  email::testing::FakeSmtpServer smtp(email::testing::FakeSmtpServer::Config{});
  app::ApiProcess api({}, {{"SMTP_URL", absl::StrCat("smtp://127.0.0.1:", smtp.port())},
                           {"EMAIL_DOMAIN", "example.org"}});
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr();
  const int port = api.ListeningPort();
  const std::string grant = R"({"username":"admin","password":"test-admin-password"})";
  ASSERT_EQ(RequestFrom("127.0.0.9", port, "POST", "/v1/tokenAuth", grant,
                        Clock::now() + std::chrono::seconds(5)),
            200);

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> attackers;
  const std::vector<const char*> sources = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  constexpr int kPerSource = 24;
  for (const char* source : sources) {
    for (int i = 0; i < kPerSource; ++i) {
      attackers.emplace_back([&stop, &sent, source, i, port]() {
        for (int n = 0; !stop.load(); ++n) {
          // Three of four take a name that is taken; the others a fresh one.
          const std::string name =
              i % 4 == 0 ? absl::StrCat("signup-", source, "-", i, "-", n) : "admin";
          RequestFrom(source, port, "POST", "/v1/users",
                      SignUpBody(name, absl::StrCat(name, "-", n, "@example.com")),
                      Clock::now() + std::chrono::seconds(10));
          ++sent;
          // Unpaced, the refused sign-ups would load the test's MongoDB server, not the hashing.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    }
  }
  // The loop is under way before the grants are timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    const int status = RequestFrom("127.0.0.9", port, "POST", "/v1/tokenAuth", grant,
                                   start + std::chrono::seconds(5));
    const auto took = Clock::now() - start;
    EXPECT_EQ(status, 200) << "grant " << i;
    EXPECT_LT(took, std::chrono::seconds(1))
        << "grant " << i << " took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    api.ReadFor(absl::Milliseconds(200));
  }
  stop = true;
  for (std::thread& attacker : attackers) attacker.join();
  EXPECT_GT(sent.load(), 0);
}

}  // namespace
}  // namespace vornal::sharestest
