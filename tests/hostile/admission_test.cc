// The request admission of the vornal-api binary against one client that tries to hold it:
// requests whose bodies never come, over HTTP/2 and HTTP/1.1, each with an Authorization value
// of its own, renewed as the server ends them. Another client, on another address, is served
// within a second throughout, and the process's threads stay bounded.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "internal/http/h2_test_client.h"
#include "tests/fixtures/servers.h"
#include "tests/fixtures/user_service_fixture.h"
#include "tests/hostile/holding_relay.h"

namespace vornal::hostiletest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kAttacker[] = "127.0.0.2";
constexpr char kVictim[] = "127.0.0.3";
constexpr int kBodyTimeoutSecs = 2;
constexpr int kRequestThreads = 8;

int ThreadsOf(pid_t pid) {
  std::ifstream status(absl::StrCat("/proc/", pid, "/status"));
  std::string line;
  while (std::getline(status, line)) {
    int threads = 0;
    if (std::sscanf(line.c_str(), "Threads: %d", &threads) == 1) return threads;
  }
  return -1;
}

// A loopback TCP connection from `source`; -1 when it could not be made.
int ConnectFrom(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

struct Answer {
  int status = 0;
  Clock::duration took{};
};

// One HTTP/1.1 request on a connection of its own from `source`, read until the server closes
// or `patience` passed.
Answer HttpRequest(const char* source, int port, const std::string& request,
                   milliseconds patience = milliseconds(3000)) {
  Answer answer;
  const auto start = Clock::now();
  const int fd = ConnectFrom(source, port);
  if (fd < 0 || !SendAll(fd, request)) {
    if (fd >= 0) ::close(fd);
    return answer;
  }
  std::string out;
  while (Clock::now() - start < patience) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.find("\r\n\r\n") != std::string::npos) break;
  }
  answer.took = Clock::now() - start;
  ::close(fd);
  if (out.starts_with("HTTP/1.1 ") && out.size() >= 12) {
    (void)absl::SimpleAtoi(out.substr(9, 3), &answer.status);
  }
  return answer;
}

std::string Get(const std::string& path, const std::string& key) {
  std::string request = absl::StrCat("GET ", path, " HTTP/1.1\r\nHost: x\r\n");
  if (!key.empty()) absl::StrAppend(&request, "Authorization: Bearer ", key, "\r\n");
  absl::StrAppend(&request, "Connection: close\r\n\r\n");
  return request;
}

// A body-less sign-up: its head says a body comes, and none does.
// The :status of a GET of `path` with `key` over a new HTTP/2 connection from `source` (empty
// when refused or not answered within 5 s), and how long it took.
std::string Http2Status(const char* source, int port, const std::string& path,
                        const std::string& key, Clock::duration& took) {
  const auto start = Clock::now();
  http::H2TestClient::Options options;
  options.source_address = source;
  http::H2TestClient client(static_cast<uint16_t>(port), options);
  std::string status;
  if (client.connected()) {
    const int32_t id =
        client.RequestWithFields("GET", path, {{"authorization", absl::StrCat("Bearer ", key)}},
                                 /*end_stream=*/true);
    while (Clock::now() - start < std::chrono::seconds(5) && !client.stream(id).closed &&
           client.connected() && !client.eof()) {
      client.RunFor(5);
    }
    for (const auto& [name, value] : client.stream(id).headers) {
      if (name == ":status") status = value;
    }
  }
  took = Clock::now() - start;
  return status;
}

std::string StalledSignUp(int n) {
  return absl::StrCat("POST /v1/users HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n",
                      "Authorization: Bearer x", n, "\r\nContent-Length: 100000\r\n\r\n");
}

// A unary Noop over HTTP/2 from `source` as the owner of `key`: its grpc-status ("" when none
// came in time).
std::string GrpcNoop(const char* source, int port, const std::string& key, Clock::duration& took) {
  const auto start = Clock::now();
  http::H2TestClient::Options options;
  options.source_address = source;
  http::H2TestClient client(static_cast<uint16_t>(port), options);
  if (!client.connected()) return "";
  const int32_t id = client.RequestWithFields("POST", "/vornal.user.v1.User/Noop",
                                              {{"content-type", "application/grpc"},
                                               {"te", "trailers"},
                                               {"authorization", absl::StrCat("Bearer ", key)}},
                                              /*end_stream=*/false);
  client.SendData(id, std::string(5, '\0'), /*end_stream=*/true);
  for (int i = 0; i < 150 && !client.stream(id).closed; ++i) client.RunFor(20);
  took = Clock::now() - start;
  const http::H2TestClient::Stream& stream = client.stream(id);
  for (const auto* fields : {&stream.trailers, &stream.headers}) {
    for (const auto& [name, value] : *fields) {
      if (name == "grpc-status") return value;
    }
  }
  return "";
}

// The addresses of `k` colluding attackers: 127.0.0.2, then .4, .5, ... (the victim's is .3).
std::vector<std::string> ColludingAddresses(size_t k) {
  std::vector<std::string> addresses;
  for (size_t i = 0; i < k; ++i) addresses.push_back(absl::StrCat("127.0.0.", i == 0 ? 2 : i + 3));
  return addresses;
}

// A gRPC channel over one connection from `source`; null when it could not be made.
std::shared_ptr<::grpc::Channel> ChannelFrom(const char* source, int port) {
  const int fd = ConnectFrom(source, port);
  if (fd < 0) return nullptr;
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  return ::grpc::CreateCustomInsecureChannelFromFd(absl::StrCat("127.0.0.1:", port), fd,
                                                   ::grpc::ChannelArguments());
}

class AdmissionTest : public ::testing::Test {
 protected:
  AdmissionTest() : alice_(f_.NewUser("alice")) {}

  // Starts the binary with `request_threads` request threads, on the fixture's database at
  // `mongo_base` (with `pool_options` in its URL).
  void Start(std::vector<std::string> extra = {}, int request_threads = kRequestThreads,
             const std::string& mongo_base = testing::MongoUrl(),
             const std::string& pool_options = "") {
    request_threads_ = request_threads;
    std::vector<std::string> args = {"--max-request-threads", absl::StrCat(request_threads),
                                     "--body-timeout-secs", absl::StrCat(kBodyTimeoutSecs)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string base = mongo_base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string url = absl::StrCat(base, "/", f_.db().name());
    if (!pool_options.empty()) absl::StrAppend(&url, "?", pool_options);
    api_ = std::make_unique<app::ApiProcess>(
        std::move(args), std::map<std::string, std::string>{{"MONGO_URL", url}});
    ASSERT_TRUE(api_->WaitUntilStarted()) << api_->Stderr();
    port_ = api_->ListeningPort();
  }

  // The victim's requests, one round after the other, until `stop`: the health check, a REST
  // read with an API key over HTTP/1.1 and over HTTP/2, and a unary gRPC call, each answered
  // well within a second. Returns
  // the rounds served; every late or failed answer is a test failure.
  int ServeVictim(const std::atomic<bool>& stop) {
    int rounds = 0;
    int failures = 0;
    const auto in_time = [](Clock::duration took) { return took < milliseconds(1000); };
    while (!stop.load()) {
      const Answer health = HttpRequest(kVictim, port_, Get("/v1/health", ""));
      bool ok = health.status == 200 && in_time(health.took);
      const Answer read = HttpRequest(kVictim, port_, Get("/v1/apiKeys", alice_.key));
      ok = ok && read.status == 200 && in_time(read.took);
      Clock::duration noop_took{};
      const std::string noop = GrpcNoop(kVictim, port_, alice_.key, noop_took);
      ok = ok && noop == "0" && in_time(noop_took);
      Clock::duration h2_took{};
      const std::string h2 = Http2Status(kVictim, port_, "/v1/apiKeys", alice_.key, h2_took);
      ok = ok && h2 == "200" && in_time(h2_took);
      if (!ok && ++failures <= 3) {
        ADD_FAILURE() << phase_ << "victim round " << rounds << ": health " << health.status
                      << " in " << std::chrono::duration_cast<milliseconds>(health.took).count()
                      << " ms, apiKeys " << read.status << " in "
                      << std::chrono::duration_cast<milliseconds>(read.took).count()
                      << " ms, Noop grpc-status '" << noop << "' in "
                      << std::chrono::duration_cast<milliseconds>(noop_took).count()
                      << " ms, HTTP/2 apiKeys '" << h2 << "' in "
                      << std::chrono::duration_cast<milliseconds>(h2_took).count() << " ms";
      }
      ++rounds;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return rounds;
  }

  // Runs `attack` (given the time to stop) beside the victim for `seconds`, and checks that
  // the threads of the process stayed bounded meanwhile.
  void CollideFrom(const std::vector<std::string>& attackers);

  void UnderAttack(int seconds, const std::function<void(Clock::time_point)>& attack) {
    const int before = ThreadsOf(api_->pid());
    std::atomic<bool> stop{false};
    std::atomic<int> most{before};
    std::thread watcher([&] {
      while (!stop.load()) {
        most.store(std::max(most.load(), ThreadsOf(api_->pid())));
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
    int rounds = 0;
    std::thread victim([&] {
      // The attack takes its hold first.
      std::this_thread::sleep_for(milliseconds(500));
      rounds = ServeVictim(stop);
    });
    attack(Clock::now() + std::chrono::seconds(seconds));
    stop.store(true);
    victim.join();
    watcher.join();
    EXPECT_GE(rounds, 2);
    // The request threads and as many for the work they hand on, beyond what ran before.
    EXPECT_LE(most.load(), before + 2 * request_threads_) << "threads before: " << before;
  }

  // Accounts that collude on the request threads; see ThreadCollusionTest.
  void CollideOnThreads(size_t colluding);
  void StartOnSlowStore(int request_threads, std::unique_ptr<HoldingRelay>& relay);

  testing::UserServiceFixture f_;
  const testing::UserServiceFixture::NewUserResult alice_;
  std::unique_ptr<app::ApiProcess> api_;
  int port_ = 0;
  int request_threads_ = kRequestThreads;
  // Named in the victim's failures: which attack of a test it met.
  std::string phase_;
};

// HTTP/2 streams of sign-ups whose bodies never come, each with an Authorization value of its
// own, hold no request thread: the victim is served, and each stream is answered 408 at the
// body time-out.
TEST_F(AdmissionTest, Http2StreamsWithoutBodiesHoldNoRunningPlaces) {
  Start();
  constexpr int kConnections = 4;
  constexpr int kStreams = 50;
  std::vector<std::unique_ptr<http::H2TestClient>> clients;
  std::vector<std::vector<int32_t>> ids(kConnections);
  int ended = 0;
  int timed_out = 0;
  Clock::time_point opened;
  UnderAttack(kBodyTimeoutSecs + 3, [&](Clock::time_point until) {
    http::H2TestClient::Options options;
    options.source_address = kAttacker;
    for (int c = 0; c < kConnections; ++c) {
      clients.push_back(std::make_unique<http::H2TestClient>(port_, options));
      ASSERT_TRUE(clients.back()->connected());
      for (int s = 0; s < kStreams; ++s) {
        ids[c].push_back(clients.back()->RequestWithFields(
            "POST", "/v1/users",
            {{"content-type", "application/json"},
             {"authorization", absl::StrCat("Bearer x", c * kStreams + s)}},
            /*end_stream=*/false));
      }
      clients.back()->RunFor(10);
    }
    opened = Clock::now();
    while (Clock::now() < until) {
      for (auto& client : clients) client->RunFor(10);
    }
  });
  for (int c = 0; c < kConnections; ++c) {
    for (int32_t id : ids[c]) {
      const http::H2TestClient::Stream& stream = clients[c]->stream(id);
      if (!stream.headers.empty() || stream.closed) ++ended;
      for (const auto& [name, value] : stream.headers) {
        if (name == ":status" && value == "408") ++timed_out;
      }
    }
  }
  EXPECT_EQ(ended, kConnections * kStreams);
  EXPECT_EQ(timed_out, kConnections * kStreams);
}

// HTTP/1.1 sign-ups whose bodies never come, on as many connections as the process has
// handler places, each renewed when the server ends it: the address holds half of the places
// (the others are refused 503 at once), the victim is served, and the server ends each held
// one at the body time-out with 408.
// What the renewed stalled HTTP/1.1 requests of StallHttp1 saw of the server.
struct StallCounts {
  int renewed = 0;
  int timed_out = 0;
  int refused = 0;
};

// Keeps `each` HTTP/1.1 sign-ups whose bodies never come open from every one of `sources`
// until `until`, each renewed when the server ends it.
StallCounts StallHttp1(const std::vector<std::string>& sources, int each, int port,
                       Clock::time_point until) {
  StallCounts counts;
  const size_t n_fds = sources.size() * static_cast<size_t>(each);
  std::vector<int> fds(n_fds, -1);
  std::vector<std::string> answers(n_fds);
  int next = 0;
  while (Clock::now() < until) {
    for (size_t i = 0; i < n_fds; ++i) {
      if (fds[i] < 0) {
        fds[i] = ConnectFrom(sources[i % sources.size()].c_str(), port);
        if (fds[i] >= 0 && !SendAll(fds[i], StalledSignUp(next++))) {
          ::close(fds[i]);
          fds[i] = -1;
        }
        continue;
      }
      char buf[4096];
      const ssize_t n = ::recv(fds[i], buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        answers[i].append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      // Closed by the server: the next one takes its place.
      if (answers[i].starts_with("HTTP/1.1 408 ")) ++counts.timed_out;
      if (answers[i].starts_with("HTTP/1.1 503 ")) ++counts.refused;
      answers[i].clear();
      ::close(fds[i]);
      fds[i] = -1;
      ++counts.renewed;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return counts;
}

// HTTP/1.1 sign-ups whose bodies never come, on as many connections as the process has
// handler places, each renewed when the server ends it: the address alone takes the places but
// the reserve, the victim is served from it, and the server ends each held one at the body
// time-out with 408.
TEST_F(AdmissionTest, Http1RequestsWithoutBodiesRenewedHoldNoRunningPlaces) {
  constexpr int kHandlers = 64;
  Start({"--max-handlers", absl::StrCat(kHandlers)});
  StallCounts counts;
  UnderAttack(2 * kBodyTimeoutSecs + 2, [&](Clock::time_point until) {
    counts = StallHttp1({kAttacker}, kHandlers, port_, until);
  });
  EXPECT_GE(counts.timed_out, kHandlers / 2);
  EXPECT_EQ(counts.timed_out + counts.refused, counts.renewed);
}

// Addresses that collude, each holding as many stalled requests as the process has handler
// places: together they take no more than the places but the reserve, and the victim on an
// address of its own is served within a second throughout.
void AdmissionTest::CollideFrom(const std::vector<std::string>& attackers) {
  constexpr int kHandlers = 64;
  phase_ = absl::StrCat(attackers.size(), " attackers: ");
  Start({"--max-handlers", absl::StrCat(kHandlers)});
  StallCounts counts;
  UnderAttack(kBodyTimeoutSecs + 2, [&](Clock::time_point until) {
    counts = StallHttp1(attackers, kHandlers / 4, port_, until);
  });
  EXPECT_GT(counts.refused + counts.timed_out, 0);
}

TEST_F(AdmissionTest, ColludingAddressesLeaveTheReserveToOthers) {
  CollideFrom(ColludingAddresses(4));
}

// Eight such addresses arrive as newcomers as their requests are renewed, more than the reserve
// holds: the victim's requests take the places of the largest holder's slowest bodies over.
TEST_F(AdmissionTest, EightColludingAddressesLeaveTheReserveToOthers) {
  CollideFrom(ColludingAddresses(8));
}

// Sign-ups over HTTP/2 whose bodies announce a megabyte and bring a byte now and then, each
// with an invented Authorization value, from eight addresses, each with more streams than the
// process has handler places, every stream renewed as the server refuses or ends it: the
// victim is served within a second throughout, over HTTP/1.1, HTTP/2 and gRPC.
TEST_F(AdmissionTest, DrippingHttp2StreamsOfEightAddressesLeaveOthersServed) {
  constexpr int kHandlers = 64;
  constexpr int kStreams = 40;  // on each of two connections an address
  const std::vector<std::string> attackers = ColludingAddresses(8);
  phase_ = "HTTP/2 drips: ";
  Start({"--max-handlers", absl::StrCat(kHandlers)});
  int renewed = 0;
  UnderAttack(kBodyTimeoutSecs + 3, [&](Clock::time_point until) {
    std::vector<std::unique_ptr<http::H2TestClient>> clients;
    std::vector<std::vector<int32_t>> ids;
    int next = 0;
    auto open = [&](http::H2TestClient& client) {
      return client.RequestWithFields("POST", "/v1/users",
                                      {{"content-type", "application/json"},
                                       {"content-length", "1000000"},
                                       {"authorization", absl::StrCat("Bearer z", next++)}},
                                      /*end_stream=*/false);
    };
    for (const std::string& source : attackers) {
      for (int c = 0; c < 2; ++c) {
        http::H2TestClient::Options options;
        options.source_address = source;
        clients.push_back(std::make_unique<http::H2TestClient>(port_, options));
        ASSERT_TRUE(clients.back()->connected());
        ids.emplace_back();
        for (int i = 0; i < kStreams; ++i) ids.back().push_back(open(*clients.back()));
      }
    }
    auto next_drip = Clock::now();
    while (Clock::now() < until) {
      const bool drip = Clock::now() >= next_drip;
      if (drip) next_drip += milliseconds(1500);
      for (size_t c = 0; c < clients.size(); ++c) {
        http::H2TestClient& client = *clients[c];
        client.RunFor(2);
        for (int32_t& id : ids[c]) {
          const http::H2TestClient::Stream& stream = client.stream(id);
          if (stream.closed || !stream.headers.empty()) {
            id = open(client);
            ++renewed;
          } else if (drip) {
            client.SendData(id, " ", false);
          }
        }
      }
    }
  });
  EXPECT_GT(renewed, 0);
}

// Whether the server closed `fd` or answered on it.
bool Ended(int fd, std::string* answer) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  if (n > 0 && answer != nullptr) answer->assign(buf, static_cast<size_t>(n));
  return true;
}

// One address alone, nobody else on the server: it holds every handler place and every client
// connection but the reserve (an eighth), not a fixed part of them. Beside many addresses that
// hold one each and ask for nothing more, it holds what they leave of them.
TEST_F(AdmissionTest, AnAddressAloneHoldsAllButTheReserve) {
  constexpr int kBound = 64;
  constexpr int kReserve = kBound / 8;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool stall;      // a sign-up whose body never comes, or an idle connection
    int bystanders;  // addresses holding one each beforehand
  };
  const Case cases[] = {
      {"handler places", {"--max-handlers", absl::StrCat(kBound)}, true, 0},
      {"handler places beside 16 addresses", {"--max-handlers", absl::StrCat(kBound)}, true, 16},
      {"connections",
       {"--max-connections", absl::StrCat(kBound), "--head-timeout-secs", "60"},
       false,
       0},
      {"connections beside 16 addresses",
       {"--max-connections", absl::StrCat(kBound), "--head-timeout-secs", "60"},
       false,
       16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.args);
    const auto open = [&](const std::string& from, int n) {
      const int fd = ConnectFrom(from.c_str(), port_);
      EXPECT_GE(fd, 0);
      if (fd >= 0 && c.stall) {
        EXPECT_TRUE(SendAll(fd, StalledSignUp(n)));
      }
      return fd;
    };
    std::vector<int> bystanders;
    for (int i = 0; i < c.bystanders; ++i) {
      bystanders.push_back(open(absl::StrCat("127.0.1.", i + 1), 1000 + i));
    }
    // Their heads are in before the address's first: nothing tells when from outside.
    if (c.bystanders > 0) std::this_thread::sleep_for(milliseconds(300));
    std::vector<int> fds;
    for (int i = 0; i < kBound; ++i) fds.push_back(open(kAttacker, i));
    // A refusal is at once; the held ones last until the body time-out.
    std::this_thread::sleep_for(milliseconds(500));
    int ended = 0;
    int refused = 0;
    for (int fd : fds) {
      std::string answer;
      if (fd >= 0 && Ended(fd, &answer)) {
        ++ended;
        if (answer.starts_with("HTTP/1.1 503 ")) ++refused;
      }
      if (fd >= 0) ::close(fd);
    }
    for (int fd : bystanders) {
      std::string answer;
      EXPECT_FALSE(fd < 0 || Ended(fd, &answer)) << answer;
      if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(ended, kReserve + c.bystanders);
    if (c.stall) {
      EXPECT_EQ(refused, kReserve + c.bystanders);
    }
  }
}

// Sign-ups that send a part of their body large enough to start their handlers and then stop,
// each with an Authorization value of its own: the values were never verified, so they all
// run in the one share of their address, and the victim is served. Each is answered 408 with
// the error document at the body time-out.
TEST_F(AdmissionTest, InventedCredentialsBuyNoShareOfTheirOwn) {
  Start();
  constexpr int kRequests = 16;
  std::vector<int> fds;
  std::vector<std::string> answers(kRequests);
  UnderAttack(kBodyTimeoutSecs + 2, [&](Clock::time_point until) {
    for (int i = 0; i < kRequests; ++i) {
      const int fd = ConnectFrom(kAttacker, port_);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, StalledSignUp(i) + std::string(20 * 1024, ' ')));
      fds.push_back(fd);
    }
    while (Clock::now() < until) {
      for (int i = 0; i < kRequests; ++i) {
        char buf[4096];
        const ssize_t n = ::recv(fds[i], buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) answers[i].append(buf, static_cast<size_t>(n));
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  int timed_out = 0;
  for (int i = 0; i < kRequests; ++i) {
    ::close(fds[i]);
    if (answers[i].starts_with("HTTP/1.1 408 ") &&
        answers[i].find("\"status\":\"408\"") != std::string::npos) {
      ++timed_out;
    }
  }
  // The first of them, those that ran at once, timed out within the attack.
  EXPECT_GE(timed_out, 1);
}

// Sign-ups whose bodies bring a byte every 1.5 s, which never lets the 2 s body time-out pass,
// over HTTP/1.1 and HTTP/2: each falls below the minimum rate (1024 bytes a second, over a
// window of the body time-out) and is answered 408 with the error document at the end of its
// first window, while the victim is served; a sign-up whose body comes at one and a half times
// the minimum rate is served by its handler.
TEST_F(AdmissionTest, DrippedBodiesAreAnswered408OnceBelowTheMinimumRate) {
  Start();
  constexpr int kRequests = 8;
  std::vector<int> fds;
  std::vector<std::string> answers(kRequests);
  http::H2TestClient::Options options;
  options.source_address = kAttacker;
  std::unique_ptr<http::H2TestClient> client;
  std::vector<int32_t> ids;
  Clock::time_point opened;
  Clock::duration http1_took{};
  Clock::duration http2_took{};
  UnderAttack(kBodyTimeoutSecs + 3, [&](Clock::time_point until) {
    client = std::make_unique<http::H2TestClient>(port_, options);
    ASSERT_TRUE(client->connected());
    for (int i = 0; i < kRequests; ++i) {
      const int fd = ConnectFrom(kAttacker, port_);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, StalledSignUp(i)));
      fds.push_back(fd);
      ids.push_back(client->RequestWithFields(
          "POST", "/v1/users",
          {{"content-type", "application/json"}, {"authorization", absl::StrCat("Bearer y", i)}},
          /*end_stream=*/false));
    }
    opened = Clock::now();
    auto next_drip = opened;
    while (Clock::now() < until) {
      const bool drip = Clock::now() >= next_drip;
      if (drip) next_drip += milliseconds(1500);
      for (int i = 0; i < kRequests; ++i) {
        if (drip && answers[i].empty()) (void)SendAll(fds[i], " ");
        if (drip && !client->stream(ids[i]).closed) client->SendData(ids[i], " ", false);
        char buf[4096];
        const ssize_t n = ::recv(fds[i], buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
          if (answers[i].empty()) http1_took = std::max(http1_took, Clock::now() - opened);
          answers[i].append(buf, static_cast<size_t>(n));
        }
      }
      client->RunFor(10);
      for (int32_t id : ids) {
        if (!client->stream(id).headers.empty() && http2_took == Clock::duration{}) {
          http2_took = Clock::now() - opened;
        }
      }
    }
  });
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    ::close(fds[i]);
    EXPECT_TRUE(answers[i].starts_with("HTTP/1.1 408 ")) << answers[i];
    EXPECT_NE(answers[i].find("\"status\":\"408\""), std::string::npos);
    std::string status;
    for (const auto& [name, value] : client->stream(ids[i]).headers) {
      if (name == ":status") status = value;
    }
    EXPECT_EQ(status, "408");
    EXPECT_NE(client->stream(ids[i]).body.find("\"status\":\"408\""), std::string::npos);
  }
  // At the end of the first window, not at the end of the attack.
  EXPECT_LT(http1_took, std::chrono::seconds(kBodyTimeoutSecs + 2));
  EXPECT_LT(http2_took, std::chrono::seconds(kBodyTimeoutSecs + 2));

  // 6 KiB at 1536 bytes a second: four windows of a steady body.
  const std::string json = R"({"email":"steady@example.com","password":"a long enough password"})";
  const std::string body = std::string(6 * 1024 - json.size(), ' ') + json;
  const int fd = ConnectFrom(kVictim, port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, absl::StrCat("POST /v1/users HTTP/1.1\r\nHost: x\r\n",
                                       "Content-Type: application/json\r\nConnection: close\r\n",
                                       "Content-Length: ", body.size(), "\r\n\r\n")));
  const auto start = Clock::now();
  for (size_t at = 0; at < body.size(); at += 512) {
    std::this_thread::sleep_until(start + milliseconds(333) * (at / 512 + 1));
    ASSERT_TRUE(SendAll(fd, body.substr(at, 512)));
  }
  std::string out;
  while (Clock::now() - start < std::chrono::seconds(10)) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 ")) << out;
  EXPECT_FALSE(out.starts_with("HTTP/1.1 408 ")) << out;
}

// Signed-in callers whose calls wait for agents that never answer, renewed as each ends at the
// heartbeat period: four API keys with two calls each running fill the request threads, yet a
// waiting call holds no running place, and the victim is served throughout.
TEST_F(AdmissionTest, CallsWaitingForSilentAgentsHoldNoRunningPlaces) {
  Start({"--device-online-heartbeat-secs", "2"});
  constexpr int kKeys = 4;
  constexpr int kCallsPerKey = 8;
  auto stub = user::v1::User::NewStub(::grpc::CreateChannel(absl::StrCat("127.0.0.1:", port_),
                                                            ::grpc::InsecureChannelCredentials()));
  std::vector<testing::UserServiceFixture::NewUserResult> owners;
  std::vector<std::string> devices;
  for (int k = 0; k < kKeys; ++k) {
    owners.push_back(f_.NewUser(absl::StrCat("signed-in-", k)));
    devices.push_back(f_.NewDeviceWithAgent(absl::StrCat("silent-", k), owners.back().id).id);
    // A key the server has verified is a caller of its own.
    user::v1::NoopResponse noop;
    ASSERT_TRUE(stub->Noop(f_.ClientContextFor(owners.back().key).get(), {}, &noop).ok());
  }
  std::atomic<int> answered{0};
  UnderAttack(5, [&](Clock::time_point until) {
    std::vector<std::thread> callers;
    for (int i = 0; i < kKeys * kCallsPerKey; ++i) {
      callers.emplace_back([&, i] {
        while (Clock::now() < until) {
          user::v1::I2cFindBussesRequest request;
          request.set_device_id(devices[i % kKeys]);
          user::v1::I2cFindBussesResponse response;
          std::unique_ptr<::grpc::ClientContext> context =
              f_.ClientContextFor(owners[i % kKeys].key);
          context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
          (void)stub->I2cFindBusses(context.get(), request, &response);
          answered.fetch_add(1);
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
  });
  EXPECT_GE(answered.load(), kKeys * kCallsPerKey);
}

// How long the slow store of the request threads' tests takes to answer each read of the
// devices, and the request threads and listings of each colluder of the collusion.
constexpr milliseconds kSlowStoreRead(2000);
constexpr int kCollusionRequestThreads = 64;
constexpr int kCollusionListings = kCollusionRequestThreads;

// Starts the binary with `request_threads` request threads on a store that answers every read
// of the devices `kSlowStoreRead` late from the call of `slow` on (its relay kept in `relay`),
// with clients enough that the request threads are what the listings contend for.
void AdmissionTest::StartOnSlowStore(int request_threads, std::unique_ptr<HoldingRelay>& relay) {
  const std::string mongo = testing::MongoUrl();
  relay = std::make_unique<HoldingRelay>(std::stoi(mongo.substr(mongo.rfind(':') + 1)), "devices");
  ASSERT_GT(relay->port(), 0);
  Start({}, request_threads, absl::StrCat("mongodb://127.0.0.1:", relay->port()),
        "maxPoolSize=256");
}

// An account's keys together are one caller: forty keys of one user, each keeping a listing
// running on a store that answers every read of the devices a second late, get no more of the
// request threads than another user's one key with as many listings. Were each key a caller of
// its own, the forty would hold all the threads the other user's one part leaves.
TEST_F(AdmissionTest, AnAccountsKeysTogetherAreOneCaller) {
  constexpr int kKeys = 40;
  std::unique_ptr<HoldingRelay> relay;
  StartOnSlowStore(16, relay);
  const testing::UserServiceFixture::NewUserResult mallory = f_.NewUser("mallory");
  std::vector<std::string> keys = {mallory.key};
  while (keys.size() < kKeys) {
    model::ApiKey key;
    key.description = absl::StrCat("key-", keys.size());
    key.created_by_user_id = mallory.id;
    ASSERT_TRUE(f_.stores().api_keys_dao->Create(key).ok());
    keys.push_back(key.key);
  }
  struct Lister {
    const char* address;
    std::vector<std::string> keys;
    std::unique_ptr<user::v1::User::Stub> stub;
    std::atomic<int> listed{0};
  };
  Lister listers[2] = {{"127.0.0.2", keys, nullptr}, {kVictim, {}, nullptr}};
  listers[1].keys.assign(kKeys, alice_.key);
  for (Lister& lister : listers) {
    const std::shared_ptr<::grpc::Channel> channel = ChannelFrom(lister.address, port_);
    ASSERT_NE(channel, nullptr);
    lister.stub = user::v1::User::NewStub(channel);
    // Each key verified once: from then on its calls are its account's.
    for (const std::string& key : lister.keys) {
      user::v1::NoopResponse noop;
      ASSERT_TRUE(lister.stub->Noop(f_.ClientContextFor(key).get(), {}, &noop).ok());
    }
  }
  relay->Delay(milliseconds(1000));
  const Clock::time_point until = Clock::now() + std::chrono::seconds(8);
  std::vector<std::thread> callers;
  for (Lister& lister : listers) {
    for (const std::string& key : lister.keys) {
      callers.emplace_back([this, until, key, to = &lister] {
        while (Clock::now() < until) {
          user::v1::FindDevicesResponse answer;
          std::unique_ptr<::grpc::ClientContext> context = f_.ClientContextFor(key);
          context->set_deadline(std::chrono::system_clock::now() + (until - Clock::now()));
          if (to->stub->FindDevices(context.get(), {}, &answer).ok()) ++to->listed;
        }
      });
    }
  }
  for (std::thread& caller : callers) caller.join();
  const int forty = listers[0].listed.load();
  const int one = listers[1].listed.load();
  RecordProperty("forty_keys_listed", forty);
  RecordProperty("one_key_listed", one);
  EXPECT_GT(one, 0);
  EXPECT_LE(forty, one * 3 / 2) << "forty keys listed " << forty << " times, one key " << one;
}

// Accounts that collude, each from an address of its own and with its key verified, each
// keeping as many device listings running as the process has request threads, on a store that
// answers every read of the devices two seconds late: a listing holds its request thread while
// it waits for the store, and each is renewed as it ends. They come one after the other, the
// worst order for the others: the first ones take the 56 threads past the reserve while the
// others do not wait yet (each on a quarter of the threads at most), and each later one,
// holding nothing, is a newcomer that the reserve serves. A running store call cannot be taken
// back, so until the first holds end the victim is served from the reserve too: its 8 threads,
// one a newcomer, seat the later colluders and the victim. Once they all wait, each colluder
// runs no more than its fair part (7). The victim's health checks, key checks and calls are
// answered within a second throughout.
void AdmissionTest::CollideOnThreads(size_t colluding) {
  phase_ = absl::StrCat(colluding, " accounts: ");
  std::unique_ptr<HoldingRelay> relay;
  StartOnSlowStore(kCollusionRequestThreads, relay);
  const std::vector<std::string> addresses = ColludingAddresses(colluding);
  std::vector<std::unique_ptr<user::v1::User::Stub>> stubs;
  std::vector<std::string> keys;
  for (size_t i = 0; i < colluding; ++i) {
    keys.push_back(f_.NewUser(absl::StrCat("colluder-", i)).key);
    const std::shared_ptr<::grpc::Channel> channel = ChannelFrom(addresses[i].c_str(), port_);
    ASSERT_NE(channel, nullptr);
    stubs.push_back(user::v1::User::NewStub(channel));
    // Verified once: from then on its calls are its account's.
    user::v1::NoopResponse noop;
    ASSERT_TRUE(stubs.back()->Noop(f_.ClientContextFor(keys.back()).get(), {}, &noop).ok());
  }
  // The store is slow from now on, after the start-up's own work on the devices.
  relay->Delay(kSlowStoreRead);
  std::vector<std::atomic<int>> listed(colluding);
  UnderAttack(3 * kSlowStoreRead.count() / 1000, [&](Clock::time_point until) {
    std::vector<std::thread> callers;
    for (size_t a = 0; a < colluding; ++a) {
      for (int i = 0; i < kCollusionListings; ++i) {
        callers.emplace_back([&, a] {
          while (Clock::now() < until) {
            user::v1::FindDevicesResponse answer;
            std::unique_ptr<::grpc::ClientContext> context = f_.ClientContextFor(keys[a]);
            // Those still waiting for their turn at the end of the attack end with it.
            context->set_deadline(std::chrono::system_clock::now() + (until - Clock::now()));
            if (stubs[a]->FindDevices(context.get(), {}, &answer).ok()) listed[a].fetch_add(1);
          }
        });
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
    for (std::thread& caller : callers) caller.join();
  });
  // Each colluder was served too, on its part of the threads.
  for (size_t a = 0; a < colluding; ++a) EXPECT_GE(listed[a].load(), 1) << "colluder " << a;
}

class ThreadCollusionTest : public AdmissionTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ThreadCollusionTest, ColludingAccountsLeaveRequestThreadsToOthers) {
  CollideOnThreads(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Colluders, ThreadCollusionTest, ::testing::Values(4, 8),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return absl::StrCat(info.param, "Accounts");
                         });

}  // namespace
}  // namespace vornal::hostiletest
