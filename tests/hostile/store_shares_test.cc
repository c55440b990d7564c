// The MongoDB pool of the vornal-api binary stays open to every user whatever one user does with
// it: downloads that their reader paces hold no client between pieces, users' calls share the
// pool fairly (one alone may use all of it but a reserve), and records that one user makes large do
// not weigh on another's listings.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"
#include "cmd/api/app/stores.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/file_info.h"
#include "cmd/api/storage/model/lambda.h"
#include "cmd/api/storage/model/pb_common.h"
#include "cmd/api/storage/mongo/client_pool.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/reply.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "tests/agent_simulator/simulated_agent.h"
#include "tests/agent_simulator/tunnel_session.h"
#include "tests/fixtures/servers.h"
#include "tests/fixtures/user_service_fixture.h"
#include "tests/hostile/holding_relay.h"
#include "tests/hostile/loopback_http.h"

namespace vornal::hostiletest {
namespace {

using Clock = std::chrono::steady_clock;

// Up to `size` bytes that come within `wait`; empty at the end of the stream or the time.
std::string ReceiveSome(int fd, std::size_t size, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
  std::string out(size, '\0');
  const ssize_t n = recv(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// A GET as the owner of `key`; anonymous when `key` is empty.
std::string Get(const std::string& path, const std::string& key, bool keep_alive) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!key.empty()) request += "Authorization: Bearer " + key + "\r\n";
  if (!keep_alive) request += "Connection: close\r\n";
  return request + "\r\n";
}

// One download's answer, checked against the expected contents as its bytes come (chunked or
// with a length), so that no copy of the file is kept.
class CheckedDownload {
 public:
  explicit CheckedDownload(const std::string& expected) : expected_(expected) {}

  // Takes bytes of the answer; false once they differ from what is expected.
  bool Take(std::string_view bytes) {
    pending_.append(bytes);
    while (ok_) {
      if (!head_done_) {
        const std::size_t end = pending_.find("\r\n\r\n");
        if (end == std::string::npos) return true;
        const std::string head = pending_.substr(0, end);
        pending_.erase(0, end + 4);
        head_done_ = true;
        ok_ = head.rfind("HTTP/1.1 200", 0) == 0;
        chunked_ = head.find("chunked") != std::string::npos;
        continue;
      }
      if (!chunked_) {
        Compare(pending_);
        pending_.clear();
        return ok_;
      }
      if (chunk_left_ == 0) {
        const std::size_t line = pending_.find("\r\n");
        if (line == std::string::npos) return true;
        std::uint64_t size = 0;
        if (line == 0) {  // the end of a chunk's data
          pending_.erase(0, 2);
          continue;
        }
        ok_ = absl::SimpleHexAtoi(pending_.substr(0, line), &size);
        pending_.erase(0, line + 2);
        if (size == 0) {
          ended_ = true;
          return ok_;
        }
        chunk_left_ = size;
        continue;
      }
      const std::size_t n = std::min<std::size_t>(chunk_left_, pending_.size());
      if (n == 0) return true;
      Compare(std::string_view(pending_).substr(0, n));
      pending_.erase(0, n);
      chunk_left_ -= n;
    }
    return ok_;
  }

  // Every byte came, each as expected.
  bool Complete() const { return ok_ && offset_ == expected_.size() && (!chunked_ || ended_); }
  std::size_t received() const { return offset_; }

 private:
  void Compare(std::string_view body) {
    if (offset_ + body.size() > expected_.size() ||
        std::memcmp(expected_.data() + offset_, body.data(), body.size()) != 0) {
      ok_ = false;
    }
    offset_ += body.size();
  }

  const std::string& expected_;
  std::string pending_;
  bool ok_ = true;
  bool head_done_ = false;
  bool chunked_ = false;
  bool ended_ = false;
  std::uint64_t chunk_left_ = 0;
  std::size_t offset_ = 0;
};

// The peak of the process's resident memory ("VmHWM") in bytes; -1 when unreadable.
std::int64_t PeakResidentBytes(pid_t pid) {
  std::ifstream status(absl::StrCat("/proc/", pid, "/status"));
  std::string line;
  while (std::getline(status, line)) {
    std::int64_t kib = 0;
    if (std::sscanf(line.c_str(), "VmHWM: %ld kB", &kib) == 1) return kib * 1024;
  }
  return -1;
}

// Large devices of an account that no test caller may see, which every listing of another
// caller reads (a page at a time) and drops.
void StoreLargeDevicesOfAnotherAccount(testing::UserServiceFixture& f) {
  const testing::UserServiceFixture::NewUserResult bulk = f.NewUser("bulk");
  model::FreeFormMap large_oem;
  ASSERT_TRUE(model::FreeFormMapFromJson(
                  absl::StrCat(R"({"blob":")", std::string(1536 * 1024, 'x'), R"("})"), large_oem)
                  .ok());
  for (int i = 0; i < 32; ++i) {
    model::Device device;
    device.name = absl::StrCat("bulk-", i);
    device.owner_user_id = bulk.id;
    device.created_by_user_id = bulk.id;
    device.oem = large_oem;
    ASSERT_TRUE(f.stores().devices_dao->Create(device).ok());
  }
}

// `count` threads listing every device that `key`'s user may see, over and over, until the
// value ends: each listing reads every large record and keeps none.
class Listers {
 public:
  Listers(user::v1::User::Stub& stub, const testing::UserServiceFixture& f, const std::string& key,
          int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, &stub, &f, key] {
        while (!stop_.load()) {
          user::v1::FindDevicesResponse answer;
          std::unique_ptr<::grpc::ClientContext> context = f.ClientContextFor(key);
          // Short, so that the listers end soon after they are told to.
          context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
          (void)stub.FindDevices(context.get(), user::v1::FindDevicesRequest(), &answer);
        }
      });
    }
  }
  ~Listers() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class StoreSharesTest : public ::testing::Test {
 protected:
  StoreSharesTest() : mallory_(f_.NewUser("mallory")), victor_(f_.NewUser("victor")) {}

  // Starts the binary on the fixture's database with `pool_options` in its MongoDB URL. With
  // `two_cores`, the binary starts cut to two of the CPUs, and sizes its pools as on CI.
  void Start(const std::string& pool_options, bool two_cores = false,
             const std::string& mongo_base = testing::MongoUrl()) {
    std::string base = mongo_base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    cpu_set_t saved;
    CPU_ZERO(&saved);
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    if (two_cores) {
      cpu_set_t two;
      CPU_ZERO(&two);
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) {
          CPU_SET(cpu, &two);
          ++taken;
        }
      }
      ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
    }
    api_ = std::make_unique<app::ApiProcess>(
        std::vector<std::string>{},
        std::map<std::string, std::string>{
            {"MONGO_URL", absl::StrCat(base, "/", f_.db().name(), "?", pool_options)}});
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    ASSERT_TRUE(api_->WaitUntilStarted()) << api_->Stderr();
  }

  // The time GET `path` takes for victor (or for the caller of `key`) from 127.0.0.3; its status
  // line in `status`.
  Clock::duration VictimRead(std::string& status, const std::string& path = "/v1/facilities") {
    return ReadAs(victor_.key, status, path);
  }
  Clock::duration ReadAs(const std::string& key, std::string& status,
                         const std::string& path = "/v1/facilities") {
    const auto start = Clock::now();
    const int fd = ConnectFrom("127.0.0.3", api_->ListeningPort());
    status.clear();
    if (fd < 0) return Clock::duration::max();
    std::string answer;
    if (SendAll(fd, Get(path, key, false))) {
      const auto deadline = start + std::chrono::seconds(10);
      while (Clock::now() < deadline) {
        const std::string got = ReceiveSome(fd, 65536, std::chrono::milliseconds(500));
        if (got.empty() && answer.find("\r\n\r\n") != std::string::npos) break;
        answer += got;
      }
    }
    close(fd);
    status = answer.substr(0, answer.find("\r\n"));
    return Clock::now() - start;
  }

  // See OneUsersWaitingStreamsLeaveTheBlockingPoolToOthers and its collusion.
  void CrowdTheBlockingPool(const std::vector<testing::UserServiceFixture::NewUserResult>& crowd,
                            const std::string& pool_options);

  std::unique_ptr<user::v1::User::Stub> UserStub() const {
    return user::v1::User::NewStub(::grpc::CreateChannel(
        absl::StrCat("127.0.0.1:", api_->ListeningPort()), ::grpc::InsecureChannelCredentials()));
  }

  testing::UserServiceFixture f_;
  const testing::UserServiceFixture::NewUserResult mallory_;
  const testing::UserServiceFixture::NewUserResult victor_;
  std::unique_ptr<app::ApiProcess> api_;
};

// One user's downloads, more than the pool has clients and read a little at a time, leave the
// pool to everyone else: another user's reads are answered within a second throughout, and the
// downloads still deliver every byte as stored.
TEST_F(StoreSharesTest, SlowDownloadsLeaveThePoolToOthers) {
  constexpr std::size_t kFileBytes = 20u << 20;
  std::string contents(kFileBytes, '\0');
  for (std::size_t i = 0; i < contents.size(); ++i) {
    contents[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  model::FileInfo file;
  file.filename = "large.bin";
  file.uploaded_by_user_ids = {mallory_.id};
  ASSERT_TRUE(f_.stores().files_dao->Create(file, contents).ok());

  Start("maxPoolSize=10&waitQueueTimeoutMS=5000");
  constexpr int kDownloads = 14;
  std::vector<int> fds;
  std::vector<std::unique_ptr<CheckedDownload>> downloads;
  for (int i = 0; i < kDownloads; ++i) {
    const int fd = ConnectFrom("127.0.0.2", api_->ListeningPort(), 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Get(absl::StrCat("/v1/files/", file.id), mallory_.key, true)));
    fds.push_back(fd);
    downloads.push_back(std::make_unique<CheckedDownload>(contents));
  }
  // Every download has begun to answer: each holds what its first piece needed.
  for (int i = 0; i < kDownloads; ++i) {
    const std::string first = ReceiveSome(fds[i], 4096, std::chrono::seconds(10));
    ASSERT_FALSE(first.empty()) << "download " << i;
    EXPECT_TRUE(downloads[i]->Take(first)) << "download " << i << ": " << first.substr(0, 200);
  }

  // The downloads crawl: a little of each every second, while victor reads.
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < kDownloads; ++i) {
      downloads[i]->Take(ReceiveSome(fds[i], 4096, std::chrono::milliseconds(10)));
    }
    std::string status;
    const Clock::duration took = VictimRead(status);
    EXPECT_EQ(status, "HTTP/1.1 200 OK") << "round " << round;
    EXPECT_LT(took, std::chrono::seconds(1))
        << "round " << round << ": "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  // Then they are read at full speed, to their last byte.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < kDownloads; ++i) {
    while (!downloads[i]->Complete() && Clock::now() < deadline) {
      const std::string got = ReceiveSome(fds[i], 1 << 20, std::chrono::seconds(5));
      if (got.empty()) break;
      if (!downloads[i]->Take(got)) break;
    }
    EXPECT_TRUE(downloads[i]->Complete())
        << "download " << i << " delivered " << downloads[i]->received() << " bytes";
    close(fds[i]);
  }
}

// One user's store calls that are not downloads, each made slow by the size of what it reads
// (listings paging through another account's large records), and more of them than the pool
// has clients, leave the pool to others: another user's reads are answered within a second
// throughout.
TEST_F(StoreSharesTest, SlowListingsOfOneUserLeaveThePoolToOthers) {
  StoreLargeDevicesOfAnotherAccount(f_);
  Start("maxPoolSize=4&waitQueueTimeoutMS=20000");
  const std::unique_ptr<user::v1::User::Stub> stub = UserStub();
  const Listers listers(*stub, f_, mallory_.key, 48);
  // The listings have the pool by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (int round = 0; round < 4; ++round) {
    std::string status;
    const Clock::duration took = VictimRead(status);
    EXPECT_EQ(status, "HTTP/1.1 200 OK") << "round " << round;
    EXPECT_LT(took, std::chrono::seconds(1))
        << "round " << round << ": "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

// A user alone on the server runs as many slow reads at once as the pool has clients but the
// reserve (with maxPoolSize=8, seven of eight), and while it does, another user's read and its
// key's check are answered at once.
TEST_F(StoreSharesTest, AUserAloneReadsOnEveryClientButTheReserve) {
  const int mongo_port = std::stoi(testing::MongoUrl().substr(testing::MongoUrl().rfind(':') + 1));
  HoldingRelay relay(mongo_port, "devices");
  ASSERT_GT(relay.port(), 0);
  Start("maxPoolSize=8&waitQueueTimeoutMS=20000", /*two_cores=*/true,
        absl::StrCat("mongodb://127.0.0.1:", relay.port()));
  const std::unique_ptr<user::v1::User::Stub> stub = UserStub();
  // The listings' reads of the device collection stay in the relay until released: each holds
  // its client meanwhile.
  relay.Hold();
  constexpr int kReads = 8;
  std::atomic<int> answered{0};
  std::vector<std::thread> reads;
  for (int i = 0; i < kReads; ++i) {
    reads.emplace_back([&] {
      user::v1::FindDevicesResponse answer;
      std::unique_ptr<::grpc::ClientContext> context = f_.ClientContextFor(mallory_.key);
      context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      const ::grpc::Status status =
          stub->FindDevices(context.get(), user::v1::FindDevicesRequest(), &answer);
      EXPECT_TRUE(status.ok()) << status.error_message();
      ++answered;
    });
  }
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (relay.Held() < kReads - 1 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(relay.Held(), kReads - 1);
  // The eighth read waits for a client the reserve keeps, and the others go on.
  std::string status;
  const Clock::duration took = VictimRead(status);
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
  EXPECT_LT(took, std::chrono::seconds(1))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(relay.Held(), kReads - 1) << "the reserve went to the user that holds the rest";
  EXPECT_EQ(answered.load(), 0);
  relay.Release();
  for (std::thread& read : reads) read.join();
  EXPECT_EQ(answered.load(), kReads);
}

// Four or eight users that load the pool (maxPoolSize=8) as hard as they can, each with more
// slow listings than the pool has clients, leave another user its reads and every caller its
// key check: each answered within a second throughout.
TEST_F(StoreSharesTest, UsersLoadingThePoolTogetherLeaveOthersTheirReadsAndKeyChecks) {
  StoreLargeDevicesOfAnotherAccount(f_);
  std::vector<testing::UserServiceFixture::NewUserResult> attackers;
  for (int i = 0; i < 8; ++i) attackers.push_back(f_.NewUser(absl::StrCat("attacker-", i)));
  for (const size_t colluding : {4u, 8u}) {
    SCOPED_TRACE(absl::StrCat(colluding, " users"));
    Start("maxPoolSize=8&waitQueueTimeoutMS=20000", /*two_cores=*/true);
    const std::unique_ptr<user::v1::User::Stub> stub = UserStub();
    std::vector<std::unique_ptr<Listers>> listers;
    for (size_t i = 0; i < colluding; ++i) {
      listers.push_back(std::make_unique<Listers>(*stub, f_, attackers[i].key, 10));
    }
    // The listings have the pool by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    struct Probe {
      const char* name;
      std::string key;
      const char* want;
    };
    const Probe probes[] = {
        {"victor's read", victor_.key, "HTTP/1.1 200 "},
        {"an unknown key's check", "no-such-key-0123456789abcdef", "HTTP/1.1 403 "},
    };
    for (int round = 0; round < 4; ++round) {
      for (const Probe& probe : probes) {
        SCOPED_TRACE(absl::StrCat(probe.name, ", round ", round));
        std::string status;
        const Clock::duration took = ReadAs(probe.key, status);
        EXPECT_TRUE(absl::StartsWith(status, probe.want)) << status;
        EXPECT_LT(took, std::chrono::seconds(1))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
}

// Each of `crowd`'s many streams, from an address of its own user's (127.0.0.2, .4, ...), whose
// store calls wait for that user's share of the MongoDB pool (held by its own slow listings),
// on a server cut to two cores (a blocking pool of 32 threads), with `pool_options` in its
// MongoDB URL: the streams leave the blocking pool to others. Another user's agent, from
// 127.0.0.3, announces itself and is served within a second, and that user's key check and an
// anonymous health check are answered within a second, round after round.
void StoreSharesTest::CrowdTheBlockingPool(
    const std::vector<testing::UserServiceFixture::NewUserResult>& crowd,
    const std::string& pool_options) {
  StoreLargeDevicesOfAnotherAccount(f_);
  Start(pool_options, /*two_cores=*/true);
  const std::string address = absl::StrCat("127.0.0.1:", api_->ListeningPort());

  // Several times as many tunnels of each user as the blocking pool has threads, over three
  // connections; the users' tunnels are opened side by side. Past four users each brings less,
  // so that the crowd's own load on two cores stays that of four: each user still asks for far
  // more than its share of the pool and of the store.
  constexpr int kAgents = 3;
  const int per_user_part = std::max<int>(1, static_cast<int>(crowd.size()) / 4);
  const int tunnels_per_agent = 64 / per_user_part;
  std::vector<std::unique_ptr<testing::agentsim::SimulatedAgent>> agents(crowd.size() * kAgents);
  std::vector<std::vector<std::unique_ptr<testing::agentsim::SimulatedTunnel>>> tunnels(
      crowd.size());
  std::atomic<int> unserved{0};
  {
    std::vector<std::thread> openers;
    for (size_t u = 0; u < crowd.size(); ++u) {
      openers.emplace_back([&, u] {
        const std::string source = absl::StrCat("127.0.0.", u == 0 ? 2 : u + 3);
        for (int a = 0; a < kAgents; ++a) {
          auto& agent = agents[u * kAgents + a];
          agent =
              std::make_unique<testing::agentsim::SimulatedAgent>(address, crowd[u].key, source);
          for (int i = 0; i < tunnels_per_agent; ++i) {
            const model::Device device =
                f_.NewDeviceWithAgent(absl::StrCat("crowd-", u, "-", a, "-", i), crowd[u].id);
            tunnels[u].push_back(agent->OpenTunnel());
            tunnels[u].back()->Announce(device.agent_id);
            if (!tunnels[u].back()->WaitForReceived(
                    testing::agentsim::TunnelKind::kGetRedfishEthernetInterfacesRequest,
                    absl::Seconds(20))) {
              ++unserved;
            }
            tunnels[u].back()->SetRecording(false);
          }
        }
      });
    }
    for (std::thread& opener : openers) opener.join();
  }
  ASSERT_EQ(unserved.load(), 0) << "tunnels of the crowd were not served";
  // Each user's listings hold its share of the store; then each tunnel reports its system a
  // few times, and every report's store calls wait for that share.
  const std::unique_ptr<user::v1::User::Stub> stub = UserStub();
  std::vector<std::unique_ptr<Listers>> listers;
  for (const auto& user : crowd) {
    listers.push_back(std::make_unique<Listers>(*stub, f_, user.key, 24 / per_user_part));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  agent::v1::TunnelAgentToServer report;
  report.mutable_get_redfish_computer_system_response()->mutable_computer_system()->set_host_name(
      "crowd");
  for (int i = 0; i < 6; ++i) {
    for (auto& own : tunnels) {
      for (auto& tunnel : own) tunnel->Send(report);
    }
  }
  // The server takes in the reports (over a thousand messages a user, on two cores) before the
  // victim comes: what its calls meet then is the pool, held for far longer by the calls that
  // wait for their users' shares, not the reports' decoding.
  std::this_thread::sleep_for(std::chrono::milliseconds(500) * crowd.size());

  testing::agentsim::SimulatedAgent victor_agent(address, victor_.key, "127.0.0.3");
  std::chrono::milliseconds first_announcement{0};
  std::chrono::milliseconds worst_announcement{0};
  std::chrono::milliseconds worst_probe{0};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(absl::StrCat("round ", round));
    const model::Device device = f_.NewDeviceWithAgent(absl::StrCat("own-", round), victor_.id);
    const Clock::time_point start = Clock::now();
    std::unique_ptr<testing::agentsim::SimulatedTunnel> tunnel = victor_agent.OpenTunnel();
    tunnel->Announce(device.agent_id);
    ASSERT_TRUE(tunnel->WaitForReceived(
        testing::agentsim::TunnelKind::kGetRedfishEthernetInterfacesRequest, absl::Seconds(20)));
    const Clock::duration took = Clock::now() - start;
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took);
    (round == 0 ? first_announcement : worst_announcement) =
        std::max(round == 0 ? first_announcement : worst_announcement, took_ms);
    EXPECT_LT(took, std::chrono::milliseconds(1000))
        << "the announcement took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    struct Probe {
      const char* name;
      std::string key;
      const char* path;
    };
    const Probe probes[] = {
        {"victor's key check", victor_.key, "/v1/apiKeys"},
        {"an anonymous health check", "", "/v1/health"},
    };
    for (const Probe& probe : probes) {
      std::string status;
      const Clock::duration probe_took = ReadAs(probe.key, status, probe.path);
      worst_probe =
          std::max(worst_probe, std::chrono::duration_cast<std::chrono::milliseconds>(probe_took));
      EXPECT_EQ(status, "HTTP/1.1 200 OK") << probe.name;
      EXPECT_LT(probe_took, std::chrono::seconds(1))
          << probe.name << ": "
          << std::chrono::duration_cast<std::chrono::milliseconds>(probe_took).count() << " ms";
    }
    tunnel->Cancel();
  }
  RecordProperty("first_announcement_ms", static_cast<int>(first_announcement.count()));
  RecordProperty("worst_later_announcement_ms", static_cast<int>(worst_announcement.count()));
  RecordProperty("worst_probe_ms", static_cast<int>(worst_probe.count()));
  for (auto& own : tunnels) {
    for (auto& tunnel : own) tunnel->Cancel();
  }
}

// One user's many streams whose store calls wait for that user's share of the MongoDB pool
// (four clients, held by its own slow listings) leave the streams' blocking pool to others.
TEST_F(StoreSharesTest, OneUsersWaitingStreamsLeaveTheBlockingPoolToOthers) {
  CrowdTheBlockingPool({mallory_}, "maxPoolSize=4&waitQueueTimeoutMS=20000");
}

// Four or eight users that crowd the blocking pool together, each as the one user above, on
// a MongoDB pool of eight clients (each user's listings and reports held to its part of them
// while the others wait, as in UsersLoadingThePoolTogether...), leave it to others.
class BlockingPoolCollusionTest : public StoreSharesTest,
                                  public ::testing::WithParamInterface<int> {};

TEST_P(BlockingPoolCollusionTest, UsersWaitingStreamsLeaveTheBlockingPoolToOthers) {
  std::vector<testing::UserServiceFixture::NewUserResult> crowd;
  for (int i = 0; i < GetParam(); ++i) crowd.push_back(f_.NewUser(absl::StrCat("crowd-", i)));
  CrowdTheBlockingPool(crowd, "maxPoolSize=8&waitQueueTimeoutMS=20000");
}

INSTANTIATE_TEST_SUITE_P(Colluders, BlockingPoolCollusionTest, ::testing::Values(4, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return absl::StrCat(info.param, "Users");
                         });

// One account's many concurrent listings of a store of thousands of devices, none of them its
// own, from 127.0.0.2, on a pool of eight clients: each listing finishes, and another account's
// reads from 127.0.0.3 are answered within a second throughout. Each listing costs a few
// queries (a batch is up to 1,000 records), each answered from the store's `_id` index, and so
// finishes within a few seconds even on two cores.
// Each listing reads the 3,000 devices in a few queries; a store query for every eight of them
// took several times this.
constexpr std::chrono::seconds kListingDeadline(5);

TEST_F(StoreSharesTest, ConcurrentListingsOfAFleetLeaveTheStoreToOthers) {
  constexpr int kDevices = 3000;
  constexpr int kListings = 16;
  const testing::UserServiceFixture::NewUserResult fleet = f_.NewUser("fleet");
  for (int i = 0; i < kDevices; ++i) {
    model::Device device;
    device.name = absl::StrCat("fleet-", i);
    device.serial_number = absl::StrCat("SN", i);
    device.mac_addrs = {
        absl::StrFormat("02:00:00:%02x:%02x:%02x", i >> 16, (i >> 8) & 0xff, i & 0xff)};
    device.owner_user_id = fleet.id;
    device.created_by_user_id = fleet.id;
    ASSERT_TRUE(f_.stores().devices_dao->Create(device).ok());
  }
  Start("maxPoolSize=8");

  // Mallory's listings, each over a connection of its own from 127.0.0.2, all at once.
  std::atomic<int> finished{0};
  std::atomic<int> failed{0};
  std::atomic<std::int64_t> slowest_ms{0};
  std::vector<std::thread> listings;
  for (int i = 0; i < kListings; ++i) {
    int fd = ConnectFrom("127.0.0.2", api_->ListeningPort());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    std::shared_ptr<::grpc::Channel> channel = ::grpc::CreateCustomInsecureChannelFromFd(
        absl::StrCat("127.0.0.1:", api_->ListeningPort()), fd, ::grpc::ChannelArguments());
    listings.emplace_back([this, channel, &finished, &failed, &slowest_ms] {
      const std::unique_ptr<user::v1::User::Stub> stub = user::v1::User::NewStub(channel);
      user::v1::FindDevicesResponse answer;
      std::unique_ptr<::grpc::ClientContext> context = f_.ClientContextFor(mallory_.key);
      context->set_deadline(std::chrono::system_clock::now() + kListingDeadline);
      const Clock::time_point start = Clock::now();
      const ::grpc::Status status =
          stub->FindDevices(context.get(), user::v1::FindDevicesRequest(), &answer);
      const std::int64_t took =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      std::int64_t seen = slowest_ms.load();
      while (took > seen && !slowest_ms.compare_exchange_weak(seen, took)) {
      }
      (status.ok() && answer.devices_size() == 0 ? finished : failed)++;
    });
  }

  // Victor's probes while the listings run: every one within a second.
  int probes = 0;
  std::chrono::milliseconds worst{0};
  while (finished.load() + failed.load() < kListings && probes < 40) {
    std::string status;
    const Clock::duration took = VictimRead(status, "/v1/apiKeys");
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(took));
    EXPECT_EQ(status, "HTTP/1.1 200 OK") << "probe " << probes;
    EXPECT_LT(took, std::chrono::seconds(1))
        << "probe " << probes << ": "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    ++probes;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (std::thread& thread : listings) thread.join();
  RecordProperty("probes", probes);
  RecordProperty("worst_probe_ms", static_cast<int>(worst.count()));
  RecordProperty("slowest_listing_ms", static_cast<int>(slowest_ms.load()));
  EXPECT_GE(probes, 1);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(finished.load(), kListings)
      << "the slowest listing took " << slowest_ms.load() << " ms";

  // The fleet's owner lists them all, in one answer.
  user::v1::FindDevicesResponse all;
  const ::grpc::Status status = UserStub()->FindDevices(f_.ClientContextFor(fleet.key).get(),
                                                        user::v1::FindDevicesRequest(), &all);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(all.devices_size(), kDevices);
}

// The documents that the development MongoDB server's reads of `collection` in the fixture's
// database have examined so far; -1 when it cannot tell.
std::int64_t DocumentsExamined(const testing::UserServiceFixture& f,
                               const std::string& collection) {
  absl::StatusOr<mongo::ScopedClient> client = f.db().pool().Acquire();
  if (!client.ok()) return -1;
  const mongo::Document command{{"devCounters", 1},
                                {"ns", absl::StrCat(f.db().name(), ".", collection)}};
  mongo::Reply reply;
  bson_error_t error;
  if (!mongoc_client_command_simple(client->get(), "admin", command.get(), nullptr, reply.get(),
                                    &error)) {
    return -1;
  }
  const std::optional<mongo::ValueView> examined = reply.view().Find("docsExamined");
  if (!examined.has_value()) return -1;
  if (const std::optional<std::int64_t> whole = examined->AsInt64()) return *whole;
  return static_cast<std::int64_t>(examined->AsDouble().value_or(-1));
}

// A user who may read a few devices of a large fleet lists them without the store reading the
// fleet: the listing reads about as many devices as it answers, and a user who may read none
// reads none.
TEST_F(StoreSharesTest, AListingReadsTheDevicesItsCallerMayReadNotTheFleet) {
  constexpr int kFleet = 2000;
  const testing::UserServiceFixture::NewUserResult fleet = f_.NewUser("fleet");
  auto put = [this, &fleet](const std::string& name, const std::string& owner_user,
                            const std::string& owner_group, const std::string& owner_team) {
    model::Device device;
    device.name = name;
    device.owner_user_id = owner_user;
    device.owner_group_id = owner_group;
    device.owner_team_id = owner_team;
    device.created_by_user_id = owner_user.empty() ? fleet.id : owner_user;
    const absl::Status created = f_.stores().devices_dao->Create(device);
    ASSERT_TRUE(created.ok()) << name << ": " << created;
  };
  for (int i = 0; i < kFleet; ++i) put(absl::StrCat("fleet-", i), fleet.id, "", "");
  // Victor reads his own devices, and those of a group and a team whose member he is.
  const std::string group = f_.NewGroup(fleet.id, {victor_.id});
  const std::string team = f_.NewTeam(fleet.id, {victor_.id});
  for (int i = 0; i < 3; ++i) put(absl::StrCat("victor-", i), victor_.id, "", "");
  for (int i = 0; i < 2; ++i) put(absl::StrCat("grouped-", i), "", group, "");
  for (int i = 0; i < 2; ++i) put(absl::StrCat("teamed-", i), "", "", team);
  Start("maxPoolSize=8");

  struct Case {
    const char* name;
    const char* from;
    const std::string& key;
    int answered;
  };
  const Case cases[] = {
      {"owner and member", "127.0.0.3", victor_.key, 7},
      {"stranger", "127.0.0.2", mallory_.key, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ConnectFrom(c.from, api_->ListeningPort());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    const std::unique_ptr<user::v1::User::Stub> stub =
        user::v1::User::NewStub(::grpc::CreateCustomInsecureChannelFromFd(
            absl::StrCat("127.0.0.1:", api_->ListeningPort()), fd, ::grpc::ChannelArguments()));
    const std::int64_t before = DocumentsExamined(f_, "devices");
    ASSERT_GE(before, 0);
    user::v1::FindDevicesResponse answer;
    const ::grpc::Status status = stub->FindDevices(f_.ClientContextFor(c.key).get(),
                                                    user::v1::FindDevicesRequest(), &answer);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(answer.devices_size(), c.answered);
    const std::int64_t examined = DocumentsExamined(f_, "devices") - before;
    RecordProperty(absl::StrCat(c.name, " examined"), static_cast<int>(examined));
    EXPECT_LE(examined, c.answered + 2) << "of " << kFleet + 7 << " devices";
  }
}

// One user's many large records weigh nothing on another user's listing of every record of the
// kind it may see: the listing holds its own answer, not the collection.
TEST_F(StoreSharesTest, AListingHoldsItsAnswerNotEveryUsersRecords) {
  constexpr int kLargeRecords = 400;
  constexpr std::size_t kLargeBytes = 64 * 1024;
  constexpr std::int64_t kCollectionBytes = std::int64_t{kLargeRecords} * kLargeBytes;
  const std::string large(kLargeBytes, 'x');
  const std::string oem = absl::StrCat(R"({"blob":")", large, R"("})");
  model::FreeFormMap large_oem;
  ASSERT_TRUE(model::FreeFormMapFromJson(oem, large_oem).ok());
  for (int i = 0; i < kLargeRecords; ++i) {
    model::Device device;
    device.name = absl::StrCat("large-", i);
    device.owner_user_id = mallory_.id;
    device.created_by_user_id = mallory_.id;
    device.oem = large_oem;
    ASSERT_TRUE(f_.stores().devices_dao->Create(device).ok());
    model::Lambda lambda;
    lambda.name = absl::StrCat("large-", i);
    lambda.owner_user_id = mallory_.id;
    lambda.created_by_user_id = mallory_.id;
    lambda.script = large;
    ASSERT_TRUE(f_.stores().lambdas_dao->Create(lambda).ok());
  }
  for (const char* name : {"own-1", "own-2"}) {
    model::Device device;
    device.name = name;
    device.owner_user_id = victor_.id;
    device.created_by_user_id = victor_.id;
    ASSERT_TRUE(f_.stores().devices_dao->Create(device).ok());
    model::Lambda lambda;
    lambda.name = name;
    lambda.owner_user_id = victor_.id;
    lambda.created_by_user_id = victor_.id;
    ASSERT_TRUE(f_.stores().lambdas_dao->Create(lambda).ok());
  }
  Start("maxPoolSize=10");
  const std::unique_ptr<user::v1::User::Stub> stub = UserStub();

  struct Listing {
    const char* name;
    // Lists as victor: every record he may see (`all`), or none of them; answers the records.
    std::function<int(bool all)> list;
  };
  const Listing listings[] = {
      {"FindDevices",
       [&](bool all) {
         user::v1::FindDevicesRequest request;
         if (!all) request.mutable_filter()->set_name("no such record");
         user::v1::FindDevicesResponse answer;
         const ::grpc::Status status =
             stub->FindDevices(f_.ClientContextFor(victor_.key).get(), request, &answer);
         return status.ok() ? answer.devices_size() : -1;
       }},
      {"FindLambdas",
       [&](bool all) {
         user::v1::FindLambdasRequest request;
         if (!all) request.mutable_filter()->set_name("no such record");
         user::v1::FindLambdasResponse answer;
         const ::grpc::Status status =
             stub->FindLambdas(f_.ClientContextFor(victor_.key).get(), request, &answer);
         return status.ok() ? answer.lambdas_size() : -1;
       }},
  };
  for (const Listing& listing : listings) {
    SCOPED_TRACE(listing.name);
    // The same path once over an answer of nothing, so that only the listing's records differ.
    ASSERT_EQ(listing.list(false), 0);
    const std::int64_t before = PeakResidentBytes(api_->pid());
    EXPECT_EQ(listing.list(true), 2);
    const std::int64_t growth = PeakResidentBytes(api_->pid()) - before;
    EXPECT_LT(growth, kCollectionBytes / 4)
        << "the peak grew by " << growth << " bytes beside a collection of " << kCollectionBytes;
  }
}

// What a caller sets is bounded before it reaches the store: an agent's host name, the fields a
// device filter may name; and the upload de-duplication's lookup has its index.
TEST_F(StoreSharesTest, CallersCannotMakeTheStoreWorkUnbounded) {
  // The fixture's own stores made the index: the binary must make it again.
  (void)f_.db().GetCollection("fs.files").DropIndex("metadata.md5_1");
  Start("maxPoolSize=10");
  const std::string address = absl::StrCat("127.0.0.1:", api_->ListeningPort());
  testing::agentsim::SimulatedAgent agent(address, mallory_.key);
  agent::v1::StartupRequest startup;
  startup.set_hostname(std::string(1 << 20, 'h'));
  startup.add_mac_addrs("f0:00:00:00:00:65");
  const auto refused = agent.Startup(startup);
  EXPECT_EQ(refused.status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT)
      << refused.status.error_message();
  startup.set_hostname(std::string(255, 'h'));
  const auto started = agent.Startup(startup);
  EXPECT_TRUE(started.status.ok()) << started.status.error_message();

  // The message's bytes bound how many interfaces a start-up names, not a count: a container
  // host with an interface, a MAC and an address for each of 4,096 containers starts.
  agent::v1::StartupRequest host;
  host.set_hostname("container-host");
  for (int i = 0; i < 4096; ++i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "0a:00:00:00:%02x:%02x", i >> 8, i & 0xff);
    host.add_mac_addrs(mac);
    host.add_ip_addrs(absl::StrCat("10.1.", i >> 8, ".", i & 0xff));
    (*host.mutable_mac_addr_by_interface())[absl::StrCat("veth", i)] = mac;
  }
  const auto host_started = agent.Startup(host);
  EXPECT_TRUE(host_started.status.ok()) << host_started.status.error_message();
  const absl::StatusOr<model::Device> host_device =
      f_.stores().devices_dao->FindByMacAddr({"0a:00:00:00:0f:ff"});
  ASSERT_TRUE(host_device.ok()) << host_device.status();
  EXPECT_EQ(host_device->mac_addrs.size(), 4096u);

  // A filter key is an equality on its document key: a key no device has matches nothing; only
  // a key that converts to no name at all is refused.
  const std::unique_ptr<user::v1::User::Stub> stub = UserStub();
  struct FilterCase {
    const char* key;
    ::grpc::StatusCode code;
  };
  const FilterCase cases[] = {
      {"serial_number", ::grpc::StatusCode::OK},    {"last hostname", ::grpc::StatusCode::OK},
      {"no_such_field", ::grpc::StatusCode::OK},    {"metadata", ::grpc::StatusCode::OK},
      {"$where", ::grpc::StatusCode::OK},           {"name.first", ::grpc::StatusCode::OK},
      {"__", ::grpc::StatusCode::INVALID_ARGUMENT},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.key);
    user::v1::RedfishFindSystemsRequest request;
    (*request.mutable_filter_type_fields()->mutable_strings())[c.key] = "x";
    user::v1::RedfishFindSystemsResponse response;
    const ::grpc::Status status =
        stub->RedfishFindSystems(f_.ClientContextFor(mallory_.key).get(), request, &response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(response.computer_systems_size(), 0);
  }

  // A device stored earlier with a name past the cap, written straight to the store: a patch of
  // its other fields, or one that keeps its name, is answered; a new name past the cap is not.
  model::Device earlier = f_.NewDeviceWithAgent("earlier", mallory_.id);
  earlier.name = std::string(300, 'e');
  ASSERT_TRUE(f_.stores().devices_dao->Update(earlier).ok());
  LoopbackHttp rest("127.0.0.2", api_->ListeningPort());
  struct PatchCase {
    const char* name;
    std::string patch;
    int status;
  };
  const PatchCase patches[] = {
      {"tags alone", R"({"tags": []})", 200},
      {"a description alone", R"({"description": "moved to rack 7"})", 200},
      {"the stored name again", absl::StrCat(R"({"name": ")", earlier.name, R"("})"), 200},
      {"a new name past the cap", absl::StrCat(R"({"name": ")", std::string(257, 'n'), R"("})"),
       400},
  };
  for (const PatchCase& c : patches) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = rest.Call(
        "PATCH", "/v1/devices/" + earlier.id,
        "Authorization: Bearer " + mallory_.key + "\r\nContent-Type: application/merge-patch+json",
        c.patch);
    EXPECT_EQ(answer.status, c.status) << answer.body;
  }

  // Names and descriptions that callers set have caps.
  struct TextCase {
    std::size_t name_bytes;
    std::size_t description_bytes;
    ::grpc::StatusCode code;
  };
  const TextCase texts[] = {
      {256, 4096, ::grpc::StatusCode::OK},
      {257, 10, ::grpc::StatusCode::INVALID_ARGUMENT},
      {10, 4097, ::grpc::StatusCode::INVALID_ARGUMENT},
      {1 << 20, 10, ::grpc::StatusCode::INVALID_ARGUMENT},
  };
  for (const TextCase& c : texts) {
    SCOPED_TRACE(absl::StrCat(c.name_bytes, " ", c.description_bytes));
    user::v1::CreateFacilityRequest request;
    request.mutable_facility()->set_name(std::string(c.name_bytes, 'n'));
    request.mutable_facility()->set_description(std::string(c.description_bytes, 'd'));
    user::v1::CreateFacilityResponse response;
    const ::grpc::Status status =
        stub->CreateFacility(f_.ClientContextFor(mallory_.key).get(), request, &response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
  }

  const absl::StatusOr<std::vector<mongo::Document>> indexes =
      f_.db().GetCollection("fs.files").ListIndexes(absl::Seconds(2));
  ASSERT_TRUE(indexes.ok()) << indexes.status();
  bool md5_indexed = false;
  for (const mongo::Document& index : *indexes) {
    const std::optional<mongo::ValueView> name = index.view().Find("name");
    md5_indexed |= name.has_value() && name->AsString() == "metadata.md5_1";
  }
  EXPECT_TRUE(md5_indexed);
}

}  // namespace
}  // namespace vornal::hostiletest
