// No address can hold a shared resource of the vornal-api binary away from others: the client
// connections of a process at a small descriptor limit, and the password hashing, against one
// address or several that collude.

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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "pkg/email/testing/fake_smtp_server.h"
#include "pkg/password/password.h"
#include "tests/fixtures/servers.h"
#include "tests/fixtures/user_service_fixture.h"
#include "tests/hostile/victim_loop.h"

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

// Threads that send requests that hash a password, from each of `sources` (`per_source` threads
// each), one after the other until the load is destroyed: `request(source, thread, n)` gives
// the n-th request's path and body.
class PasswordLoad {
 public:
  using Request =
      std::function<std::pair<std::string, std::string>(const std::string&, int thread, int n)>;

  PasswordLoad(int port, const std::vector<std::string>& sources, int per_source, Request request) {
    for (const std::string& source : sources) {
      for (int i = 0; i < per_source; ++i) {
        threads_.emplace_back([this, port, source, i, request]() {
          for (int n = 0; !stop_.load(); ++n) {
            const auto [path, body] = request(source, i, n);
            const int status = RequestFrom(source.c_str(), port, "POST", path, body,
                                           Clock::now() + std::chrono::seconds(10));
            ++sent_;
            // Unpaced, the refused requests would load the test's MongoDB server, not the
            // hashing. A request refused by a full lane waits longer before the next: the
            // address's other requests hold its places in the lane's line meanwhile, and the
            // next place freed is taken by one of the many others that try.
            std::this_thread::sleep_for(std::chrono::milliseconds(status == 503 ? 200 : 20));
          }
        });
      }
    }
  }
  ~PasswordLoad() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }

  // Requests answered (or timed out) so far.
  int sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::vector<std::thread> threads_;
};

constexpr char kAdminGrant[] = R"({"username":"admin","password":"test-admin-password"})";
// As many of each address's requests at once as the old per-address load sent.
constexpr int kHashingThreadsPerSource = 24;

// Sign-ups sent in a loop from four addresses, with names already taken and with fresh ones,
// keep neither the hashing lane nor the processors from another caller: the administrator's
// password grant from a fifth address answers within a second each time.
TEST(PasswordHashingSharesTest, SignUpsInALoopLeaveOthersTheirGrants) {
  email::testing::FakeSmtpServer smtp(email::testing::FakeSmtpServer::Config{});
  app::ApiProcess api({}, {{"SMTP_URL", absl::StrCat("smtp://127.0.0.1:", smtp.port())},
                           {"EMAIL_DOMAIN", "example.org"}});
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr();
  const int port = api.ListeningPort();
  ASSERT_EQ(RequestFrom("127.0.0.9", port, "POST", "/v1/tokenAuth", kAdminGrant,
                        Clock::now() + std::chrono::seconds(5)),
            200);

  std::optional<PasswordLoad> load;
  load.emplace(port, std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
               kHashingThreadsPerSource, [](const std::string& source, int i, int n) {
                 // Three of four take a name that is taken; the others a fresh one.
                 const std::string name =
                     i % 4 == 0 ? absl::StrCat("signup-", source, "-", i, "-", n) : "admin";
                 return std::make_pair(
                     std::string("/v1/users"),
                     SignUpBody(name, absl::StrCat(name, "-", n, "@example.com")));
               });
  // The loop is under way before the grants are timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    const int status = RequestFrom("127.0.0.9", port, "POST", "/v1/tokenAuth", kAdminGrant,
                                   start + std::chrono::seconds(5));
    const auto took = Clock::now() - start;
    EXPECT_EQ(status, 200) << "grant " << i;
    EXPECT_LT(took, std::chrono::seconds(1))
        << "grant " << i << " took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    api.ReadFor(absl::Milliseconds(200));
  }
  const int sent = load->sent();
  load.reset();
  EXPECT_GT(sent, 0);
}

// K addresses that collude, each with as many password grants in a loop as the load above
// sends from one address (a right password: each one runs bcrypt, and no guard or quota cuts it
// off), leave another caller the hashing lane: its own password grant, its key check and the
// anonymous health check from 127.0.0.3 are each answered within a second throughout.
class CollidingPasswordGrantsTest : public ::testing::TestWithParam<int> {};

TEST_P(CollidingPasswordGrantsTest, LeaveAnotherCallerItsGrant) {
  testing::UserServiceFixture f;
  const testing::UserServiceFixture::NewUserResult victor = f.NewUser("victor");
  constexpr char kVictorPassword[] = "victor's own passphrase";
  model::User account = f.stores().users_dao->FindByID(victor.id).value();
  const absl::StatusOr<std::string> hash = password::HashPassword(kVictorPassword);
  ASSERT_TRUE(hash.ok()) << hash.status();
  account.password.assign(hash->begin(), hash->end());
  account.email_confirmed = true;
  ASSERT_TRUE(f.stores().users_dao->Update(account).ok());
  const std::string victor_grant =
      nlohmann::json{{"username", account.username}, {"password", kVictorPassword}}.dump();

  std::string base = vornal::testing::MongoUrl();
  while (!base.empty() && base.back() == '/') base.pop_back();
  app::ApiProcess api({}, {{"MONGO_URL", absl::StrCat(base, "/", f.db().name())}});
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr();
  const int port = api.ListeningPort();
  ASSERT_EQ(RequestFrom(hostiletest::kVictimAddress, port, "POST", "/v1/tokenAuth", victor_grant,
                        Clock::now() + std::chrono::seconds(5)),
            200);

  std::optional<PasswordLoad> load;
  load.emplace(port, hostiletest::AttackerAddresses(GetParam()), kHashingThreadsPerSource,
               [](const std::string&, int, int) {
                 return std::make_pair(std::string("/v1/tokenAuth"), std::string(kAdminGrant));
               });
  // The grants are under way: the lane is loaded before the victim is timed.
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (load->sent() < 4 * GetParam() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(load->sent(), 4 * GetParam());

  hostiletest::VictimLoop victim(
      port, victor.key,
      {{"POST /v1/tokenAuth", [&victor_grant](hostiletest::LoopbackHttp& http, std::string& seen) {
          const hostiletest::HttpAnswer answer =
              http.Call("POST", "/v1/tokenAuth", "Content-Type: application/json", victor_grant);
          seen = absl::StrCat(answer.status, " ", answer.body.substr(0, 200));
          return answer.status == 200;
        }}});
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const hostiletest::VictimReport report = victim.Stop();
  const int sent = load->sent();
  load.reset();
  RecordProperty("victim_rounds", report.rounds);
  RecordProperty("slowest_victim_ms", static_cast<int>(absl::ToInt64Milliseconds(report.slowest)));
  RecordProperty("attacker_requests", sent);
  EXPECT_GE(report.rounds, 3);
  EXPECT_EQ(report.failed, 0) << absl::StrJoin(report.failures, "\n");
}

INSTANTIATE_TEST_SUITE_P(Colluders, CollidingPasswordGrantsTest, ::testing::Values(4, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return absl::StrCat(info.param, "Addresses");
                         });

}  // namespace
}  // namespace vornal::sharestest
