// What one caller can make a vornal-api binary hold: floods of agent replies that inflate far
// past their size on the wire, over many tunnels of one key announcing one agent id, beside
// another user's well-behaved agent, with the process's budget of held bytes set low.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"
#include "cmd/api/agentgrpcserver/testing/tunnel_support.h"
#include "cmd/api/agentgrpcserver/tunnel_ids.h"
#include "cmd/api/storage/model/file_info.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "internal/grpc/gzip.h"
#include "internal/http/h2_test_client.h"
#include "tests/fixtures/servers.h"
#include "tests/hostile/loopback_http.h"
#include "tests/hostile/victim_loop.h"
#include "vornal/agent/v1/tunnel.pb.h"
#include "vornal/user/v1/user_service.grpc.pb.h"

namespace vornal::agentgrpcserver {
namespace {

using testing::ServiceFixture;
constexpr int64_t kMiB = 1024 * 1024;
// What the process may keep resident above its idle figure once a flood's bytes are gone: the
// allocator keeps up to 32 MiB of free pages mapped for reuse, its thread caches up to 32 MiB
// more, and the threads the flood started keep their stacks' touched pages until they end, which
// on many cores is tens of MiB more.
constexpr int kReturnSlackMiB = 96;
constexpr int kHeldMiB = 256;

// A kB line of /proc/<pid>/status (VmRSS, VmHWM) in bytes; -1 when unreadable.
int64_t StatusBytes(pid_t pid, std::string_view field) {
  std::ifstream status(absl::StrCat("/proc/", pid, "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with(field)) continue;
    std::string_view rest = std::string_view(line).substr(field.size() + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    rest = rest.substr(0, rest.find(' '));
    int64_t kb;
    if (absl::SimpleAtoi(std::string(rest), &kb)) return kb * 1024;
  }
  return -1;
}

// One gRPC message frame, gzip-compressed when `gzip`.
std::string Framed(const agent::v1::TunnelAgentToServer& message, bool gzip) {
  std::string payload = message.SerializeAsString();
  if (gzip) {
    std::string packed;
    EXPECT_TRUE(grpc::GzipCompress(payload, &packed).ok());
    payload = std::move(packed);
  }
  const auto size = static_cast<uint32_t>(payload.size());
  std::string frame = {gzip ? '\1' : '\0', static_cast<char>(size >> 24),
                       static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                       static_cast<char>(size)};
  return frame + payload;
}

// The messages of a tunnel's answer body from `*offset` on; advances it past them.
std::vector<agent::v1::TunnelServerToAgent> Messages(const std::string& body, size_t* offset) {
  std::vector<agent::v1::TunnelServerToAgent> out;
  while (body.size() - *offset >= 5) {
    const auto* p = reinterpret_cast<const unsigned char*>(body.data() + *offset);
    const size_t size = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | p[4];
    if (body.size() - *offset - 5 < size) break;
    out.emplace_back().ParseFromArray(body.data() + *offset + 5, static_cast<int>(size));
    *offset += 5 + size;
  }
  return out;
}

// One agent's tunnel on a connection of its own.
class Tunnel {
 public:
  Tunnel(int port, const std::string& api_key, bool gzip) : client_(static_cast<uint16_t>(port)) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"content-type", "application/grpc"},
        {"te", "trailers"},
        {"authorization", "Bearer " + api_key}};
    if (gzip) fields.emplace_back("grpc-encoding", "gzip");
    fields_ = std::move(fields);
    Open();
  }

  void Open() {
    id_ = client_.RequestWithFields("POST", "/vornal.agent.v1.Agent/Tunnel", fields_,
                                    /*end_stream=*/false);
    queued_ = 0;
    read_ = 0;
  }
  void Send(const std::string& frame) {
    client_.SendData(id_, frame, false);
    queued_ += frame.size();
  }
  void Announce(const std::string& agent_id) {
    agent::v1::TunnelAgentToServer announce;
    announce.set_id(1);
    announce.mutable_set_agent_id_request()->set_agent_id(agent_id);
    Send(Framed(announce, false));
  }
  // Request body bytes queued and not yet handed to the connection.
  size_t Unsent() { return queued_ - client_.stream(id_).body_sent; }
  bool Ended() { return client_.stream(id_).closed || client_.eof(); }
  // The grpc-message the server ended the stream with; empty when none.
  std::string EndMessage() {
    for (const auto& [name, value] : client_.stream(id_).trailers) {
      if (name == "grpc-message") return value;
    }
    for (const auto& [name, value] : client_.stream(id_).headers) {
      if (name == "grpc-message") return value;
    }
    return "";
  }
  bool Broken() { return client_.eof(); }
  void Pump(int ms) { client_.RunFor(ms); }
  // The messages the server sent since the last call.
  std::vector<agent::v1::TunnelServerToAgent> Received() {
    return Messages(client_.stream(id_).body, &read_);
  }

 private:
  http::H2TestClient client_;
  std::vector<std::pair<std::string, std::string>> fields_;
  int32_t id_ = 0;
  size_t queued_ = 0;
  size_t read_ = 0;
};

// A socket of the loopback address `source` connected to 127.0.0.1:`port`; -1 on failure.
// `small` makes it a peer that takes little: a small receive buffer and segments, set before it
// connects, so that the server's kernel keeps little of what it sends (its send buffer is sized
// by the segments) and the rest waits in the server.
int Connected(int port, const char* source, bool small = false) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (small) {
    const int buffer = 4096, segment = 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof(segment));
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// GET /v1/health over HTTP/1.1 from 127.0.0.3; the time it took, or a negative one on failure.
absl::Duration Health(int port) {
  const absl::Time start = absl::Now();
  const int fd = Connected(port, "127.0.0.3");
  std::string answer;
  if (fd >= 0) {
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const std::string request = "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof(buf))) > 0) answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }
  if (!answer.starts_with("HTTP/1.1 200")) return absl::Seconds(-1);
  return absl::Now() - start;
}

std::unique_ptr<user::v1::User::Stub> UserStub(int port) {
  return user::v1::User::NewStub(::grpc::CreateChannel(absl::StrCat("127.0.0.1:", port),
                                                       ::grpc::InsecureChannelCredentials()));
}

// The user service's Noop with `key`; the time it took, or a negative one on failure.
absl::Duration Noop(user::v1::User::Stub& user, const std::string& key) {
  ::grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer " + key);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  user::v1::NoopResponse response;
  const absl::Time start = absl::Now();
  const ::grpc::Status status = user.Noop(&ctx, user::v1::NoopRequest(), &response);
  return status.ok() ? absl::Now() - start : absl::Seconds(-1);
}

// Waits up to `within` for the process's resident memory to come back to `idle` and
// `slack_mib`; what it is then.
int64_t SettledRss(pid_t pid, int64_t idle, absl::Duration within = absl::Seconds(20),
                   int slack_mib = kReturnSlackMiB) {
  int64_t rss = StatusBytes(pid, "VmRSS:");
  const absl::Time settle = absl::Now() + within;
  while (rss > idle + slack_mib * kMiB && absl::Now() < settle) {
    absl::SleepFor(absl::Milliseconds(200));
    rss = StatusBytes(pid, "VmRSS:");
  }
  return rss;
}

class MemoryTest : public ::testing::Test {
 protected:
  MemoryTest() : f_(2) {}

  void SetUp() override {
    f_.SeedDefaultSubscription();
    mallory_ = f_.NewUser("mallory");
    mallory_key_ = f_.NewApiKey(mallory_);
    victor_ = f_.NewUser("victor");
    victor_key_ = f_.NewApiKey(victor_);
  }

  // Tunnels of mallory's key flood gzip replies that inflate to 3 MiB, each tunnel announcing
  // an agent of its own or all of them one agent id, while victor's agent and calls are served.
  // The budget is `held_mib`.
  void ReplyFlood(bool one_agent_id, int held_mib);

  // A stored file of `bytes` bytes of a pattern that does not compress, that `readers` may
  // read.
  model::FileInfo StoreFile(const std::string& name, size_t bytes,
                            const std::vector<std::string>& readers) {
    std::string contents(bytes, '\0');
    for (size_t i = 0; i < contents.size(); ++i) {
      contents[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    model::FileInfo file;
    file.filename = name;
    file.uploaded_by_user_ids = readers;
    EXPECT_TRUE(f_.real_files->Create(file, contents).ok());
    return file;
  }

  ServiceFixture f_;
  std::string mallory_, mallory_key_, victor_, victor_key_;
};

// Past this the process is ended before it takes the machine's memory.
constexpr int64_t kKillBound = 3 * 1024 * kMiB / 2;

// Samples the process's resident memory until stopped; ends the process past kKillBound.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~RssWatch() {
    stop_ = true;
    thread_.join();
  }
  bool killed() const { return killed_; }

 private:
  void Run() {
    while (!stop_) {
      if (StatusBytes(pid_, "VmRSS:") > kKillBound) {
        kill(pid_, SIGKILL);
        killed_ = true;
        return;
      }
      absl::SleepFor(absl::Milliseconds(5));
    }
  }
  const pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> killed_{false};
  std::thread thread_;
};

// The victim's slowest gRPC Noop (with `key`) and health check, each expected to succeed.
struct Slowest {
  absl::Duration noop;
  absl::Duration health;
};

// Probes the victim for `how_long` (stopping once `watch` ended the process), calling `between`
// before each round: the attacker's clients do their part there, or the round waits.
Slowest ProbeVictim(user::v1::User::Stub& user, const std::string& key, int port,
                    const RssWatch& watch, absl::Duration how_long,
                    const std::function<void()>& between) {
  Slowest slowest;
  const absl::Time end = absl::Now() + how_long;
  while (absl::Now() < end && !watch.killed()) {
    between();
    const absl::Duration n = Noop(user, key), h = Health(port);
    EXPECT_GE(n, absl::ZeroDuration());
    EXPECT_GE(h, absl::ZeroDuration());
    slowest.noop = std::max(slowest.noop, n);
    slowest.health = std::max(slowest.health, h);
  }
  return slowest;
}

// The process's peak against `idle` and the budget with `margin` MiB above it, and, once
// `release` let the attacker's bytes go, its resident memory settling back near `idle`.
// Returns the line that tells the figures.
// The return is awaited for `within`, to `slack_mib` above `idle`.
std::string ExpectPeakAndReturn(pid_t pid, int64_t idle, int held_mib, int margin,
                                const std::function<void()>& release,
                                absl::Duration within = absl::Seconds(20),
                                int slack_mib = kReturnSlackMiB) {
  const int64_t hwm = StatusBytes(pid, "VmHWM:");
  EXPECT_LE(hwm, idle + (held_mib + margin) * kMiB)
      << "idle " << idle / kMiB << " MiB, peak " << hwm / kMiB << " MiB";
  release();
  const int64_t rss = SettledRss(pid, idle, within, slack_mib);
  EXPECT_LE(rss, idle + slack_mib * kMiB) << "idle " << idle / kMiB << " MiB, peak " << hwm / kMiB
                                          << " MiB, now " << rss / kMiB << " MiB";
  return absl::StrCat("idle ", idle / kMiB, " MiB, peak ", hwm / kMiB, " MiB, after ", rss / kMiB,
                      " MiB");
}

void MemoryTest::ReplyFlood(bool one_agent_id, int held_mib) {
  constexpr int kTunnels = 40;
  constexpr absl::Duration kFlood = absl::Seconds(5);
  app::ApiProcess api({"--device-online-heartbeat-secs", "2", "--write-timeout-secs", "2",
                       "--max-held-mib", absl::StrCat(held_mib)},
                      {{"MONGO_URL", f_.mongo_url}});
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr() << api.Stdout();
  const int port = api.ListeningPort();

  // The victim's agent, announced, and the user service beside it.
  const std::string victor_agent = mongo::NewRecordID();
  f_.NewDevice(victor_, {}, victor_agent);
  Tunnel victim(port, victor_key_, false);
  victim.Announce(victor_agent);
  victim.Pump(50);
  ASSERT_TRUE(testing::WaitForOutboxSubscribers(*f_.redis, victor_agent));
  const std::unique_ptr<user::v1::User::Stub> user = UserStub(port);
  const auto noop = [&] { return Noop(*user, victor_key_); };
  ASSERT_GE(noop(), absl::ZeroDuration());
  ASSERT_GE(Health(port), absl::ZeroDuration());
  const int64_t idle = StatusBytes(api.pid(), "VmRSS:");
  ASSERT_GT(idle, 0);

  // The attacker's tunnels, each announcing an agent of its own, or all one agent id (which
  // keeps only its newest tunnel: each announcement ends another tunnel, opened again at once).
  std::vector<std::string> mallory_agents;
  for (int i = 0; i < kTunnels; ++i) {
    if (one_agent_id && i > 0) {
      mallory_agents.push_back(mallory_agents.front());
      continue;
    }
    mallory_agents.push_back(mongo::NewRecordID());
    f_.NewDevice(mallory_, {}, mallory_agents.back());
  }
  agent::v1::TunnelAgentToServer reply;
  reply.set_id(5);
  reply.set_response_to_id(77);
  reply.mutable_error()->set_code(2);
  reply.mutable_error()->set_message(std::string(3 * kMiB, 'x'));
  const std::string bomb = Framed(reply, true);
  ASSERT_LT(bomb.size(), 8u * 1024);

  RssWatch watch(api.pid());
  std::atomic<bool> flooding{true};
  // Tunnels the server ended for passing their caller's share.
  std::atomic<int> refused{0};
  std::thread attacker([&] {
    std::vector<std::unique_ptr<Tunnel>> tunnels;
    for (int i = 0; i < kTunnels; ++i) {
      tunnels.push_back(std::make_unique<Tunnel>(port, mallory_key_, true));
      tunnels.back()->Announce(mallory_agents[i]);
    }
    while (flooding) {
      for (size_t i = 0; i < tunnels.size(); ++i) {
        std::unique_ptr<Tunnel>& t = tunnels[i];
        if (t->Broken()) continue;
        // An ended tunnel is opened again on its connection.
        if (t->Ended()) {
          if (t->EndMessage().find("share of held memory") != std::string::npos) ++refused;
          t->Open();
          t->Announce(mallory_agents[i]);
        }
        while (t->Unsent() < 64 * 1024) t->Send(bomb);
        t->Pump(1);
      }
    }
  });

  // Meanwhile the victim answers its pings, sends its own request and reply, and calls.
  int pings = 0;
  absl::Duration slowest_answer, slowest_noop, slowest_health, slowest_reply;
  uint64_t next_id = 1000;
  const absl::Time end = absl::Now() + kFlood;
  while (absl::Now() < end && !watch.killed()) {
    const uint64_t request_id = next_id++;
    agent::v1::TunnelAgentToServer request;
    request.set_id(request_id);
    request.mutable_noop_request();
    agent::v1::TunnelAgentToServer own_reply;
    own_reply.set_id(next_id++);
    own_reply.set_response_to_id(request_id);
    own_reply.mutable_noop_response();
    // A caller waits for the victim's reply, so that it is stored.
    ASSERT_TRUE(testing::AwaitReply(*f_.redis, victor_agent, request_id));
    const absl::Time sent = absl::Now();
    victim.Send(Framed(request, false) + Framed(own_reply, false));
    bool answered = false, stored = false;
    while (!(answered && stored) && absl::Now() - sent < absl::Seconds(3)) {
      victim.Pump(10);
      for (const agent::v1::TunnelServerToAgent& m : victim.Received()) {
        if (m.has_noop_request()) {
          ++pings;
          agent::v1::TunnelAgentToServer pong;
          pong.set_id(next_id++);
          pong.set_response_to_id(m.id());
          pong.mutable_noop_response();
          victim.Send(Framed(pong, false));
        }
        if (m.has_noop_response() && m.response_to_id() == request_id && !answered) {
          answered = true;
          slowest_answer = std::max(slowest_answer, absl::Now() - sent);
        }
      }
      if (!stored) {
        absl::StatusOr<std::optional<std::string>> value =
            f_.redis->Get(TunnelReplyKey(victor_agent, request_id));
        if (value.ok() && value->has_value() && **value != kTunnelReplyAwaited) {
          stored = true;
          slowest_reply = std::max(slowest_reply, absl::Now() - sent);
        }
      }
    }
    EXPECT_TRUE(answered && stored) << "request " << request_id;
    const absl::Duration n = noop(), h = Health(port);
    EXPECT_GE(n, absl::ZeroDuration());
    EXPECT_GE(h, absl::ZeroDuration());
    slowest_noop = std::max(slowest_noop, n);
    slowest_health = std::max(slowest_health, h);
  }
  flooding = false;
  attacker.join();

  ASSERT_FALSE(watch.killed()) << "resident memory passed " << kKillBound / kMiB << " MiB";
  const int64_t hwm = StatusBytes(api.pid(), "VmHWM:");
  EXPECT_LE(hwm, idle + (held_mib + 200) * kMiB)
      << "idle " << idle / kMiB << " MiB, peak " << hwm / kMiB << " MiB";
  EXPECT_GE(pings, 2) << "the victim's agent is pinged each second";
  // Tunnels that end as soon as another announces their agent id may end before any is refused.
  if (!one_agent_id) {
    EXPECT_GT(refused.load(), 0) << "the attacker's inflations stop at its share";
  }
  EXPECT_LT(slowest_answer, absl::Seconds(1));
  EXPECT_LT(slowest_reply, absl::Seconds(1));
  EXPECT_LT(slowest_noop, absl::Seconds(1));
  EXPECT_LT(slowest_health, absl::Seconds(1));

  // The flood's pages go back to the system.
  const int64_t rss = SettledRss(api.pid(), idle);
  EXPECT_LE(rss, idle + kReturnSlackMiB * kMiB)
      << "idle " << idle / kMiB << " MiB, peak " << hwm / kMiB << " MiB, now " << rss / kMiB
      << " MiB";
  std::cerr << "refused " << refused << ", idle " << idle / kMiB << " MiB, peak " << hwm / kMiB
            << " MiB, after " << rss / kMiB << " MiB; slowest answer " << slowest_answer
            << ", reply " << slowest_reply << ", noop " << slowest_noop << ", health "
            << slowest_health << "\n";
}

TEST_F(MemoryTest, InflatingRepliesOfOneKeyStayWithinTheBudgetAndOthersAreServed) {
  ReplyFlood(/*one_agent_id=*/false, kHeldMiB);
}

TEST_F(MemoryTest, ManyTunnelsOfOneAgentIdStayWithinTheirUsersShare) {
  // Tunnels that end as they are replaced hold less at once: a smaller budget has them pass
  // the part of it past which the allocator is told to give pages back.
  ReplyFlood(/*one_agent_id=*/true, kHeldMiB / 2);
}

// Many streams of 4 MiB bodies (gRPC messages, REST JSON), sent as fast as the windows open,
// from one address and key.
TEST_F(MemoryTest, LargeBodiesOnManyStreamsWaitForTheirShare) {
  constexpr int kConnections = 10;
  constexpr int kStreams = 100;
  constexpr size_t kMessage = 4 * kMiB - 64;
  // A small budget and many request threads, so that the threads do not bound the calls'
  // bytes before the budget does, whatever the machine.
  constexpr int kSmallHeldMiB = 128;
  // A gRPC message that is one field the method does not know: a string of 4 MiB less its
  // tag and length, the rest of the body.
  std::string grpc_head = {'\0',
                           static_cast<char>(kMessage >> 24),
                           static_cast<char>((kMessage >> 16) & 0xff),
                           static_cast<char>((kMessage >> 8) & 0xff),
                           static_cast<char>(kMessage & 0xff),
                           '\x7a'};
  for (size_t left = kMessage - 5; left != 0; left >>= 7) {
    grpc_head += static_cast<char>((left & 0x7f) | (left >> 7 != 0 ? 0x80 : 0));
  }
  ASSERT_EQ(grpc_head.size(), 10u);
  // A gRPC message that is some two million fields the method does not know, each of two
  // bytes (the tag of field 1 as a varint, and the value 8, whose byte is that tag again):
  // parsed, it keeps each one, many times its size on the wire.
  const std::string small_fields_head = grpc_head.substr(0, 5);
  struct Case {
    const char* name;
    const char* path;
    const char* content_type;
    std::string head;
    size_t filler;
    char filler_byte;
  };
  const Case cases[] = {
      {"gRPC messages", "/vornal.user.v1.User/Noop", "application/grpc", grpc_head, kMessage - 5,
       'x'},
      {"gRPC messages of small unknown fields", "/vornal.user.v1.User/Noop", "application/grpc",
       small_fields_head, kMessage, '\x08'},
      // One JSON value and 4 MiB of white space after it.
      {"REST JSON bodies", "/v1/chasses", "application/json", "1", kMessage, ' '},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app::ApiProcess api(
        {"--max-held-mib", absl::StrCat(kSmallHeldMiB), "--max-request-threads", "512"},
        {{"MONGO_URL", f_.mongo_url}});
    ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr() << api.Stdout();
    const int port = api.ListeningPort();
    const std::unique_ptr<user::v1::User::Stub> user = UserStub(port);
    ASSERT_GE(Noop(*user, victor_key_), absl::ZeroDuration());
    ASSERT_GE(Health(port), absl::ZeroDuration());
    const int64_t idle = StatusBytes(api.pid(), "VmRSS:");

    const std::vector<std::pair<std::string, std::string>> fields = {
        {"content-type", c.content_type},
        {"te", "trailers"},
        {"authorization", "Bearer " + mallory_key_}};
    RssWatch watch(api.pid());
    std::atomic<bool> flooding{true};
    std::atomic<int> answered{0};
    // A thread for each connection, so that each takes its windows as soon as they open.
    std::vector<std::thread> attackers;
    for (int i = 0; i < kConnections; ++i) {
      attackers.emplace_back([&] {
        http::H2TestClient client(static_cast<uint16_t>(port), {.source_address = "127.0.0.2"});
        std::vector<int32_t> streams;
        for (int n = 0; n < kStreams; ++n) {
          streams.push_back(
              client.RequestWithBody("POST", c.path, fields, c.head, c.filler, c.filler_byte));
        }
        while (flooding && !client.eof()) {
          client.RunFor(10);
          // A call that ended is made again.
          for (int32_t& id : streams) {
            if (!client.stream(id).closed) continue;
            ++answered;
            id = client.RequestWithBody("POST", c.path, fields, c.head, c.filler, c.filler_byte);
          }
        }
      });
    }
    const Slowest slowest = ProbeVictim(*user, victor_key_, port, watch, absl::Seconds(5),
                                        [] { absl::SleepFor(absl::Milliseconds(100)); });
    flooding = false;
    for (std::thread& t : attackers) t.join();
    ASSERT_FALSE(watch.killed()) << "resident memory passed " << kKillBound / kMiB << " MiB";
    EXPECT_GT(answered.load(), 0) << "the calls were served, at the pace of their share";
    EXPECT_LT(slowest.noop, absl::Seconds(1));
    EXPECT_LT(slowest.health, absl::Seconds(1));
    const std::string figures =
        ExpectPeakAndReturn(api.pid(), idle, kSmallHeldMiB, /*margin=*/200, [] {});
    std::cerr << c.name << ": calls " << answered << ", " << figures << "; slowest noop "
              << slowest.noop << ", health " << slowest.health << "\n";
  }
}

// Many streams of one address, each sending the start of a large gRPC message that never
// completes, while the caller's few request threads are taken: the streams wait for a running
// place, and what they bring meanwhile waits for the handler that will read it.
TEST_F(MemoryTest, BodiesAheadOfTheirHandlersWaitForTheirShare) {
  constexpr int kConnections = 60;
  constexpr int kStreams = 100;
  constexpr size_t kSent = 60 * 1024;
  constexpr int kSmallHeldMiB = 64;
  // A message of 1 MiB, of which 60 KiB come: one field the method does not know.
  constexpr size_t kMessage = 1024 * 1024;
  const std::string head = {
      '\0', static_cast<char>(kMessage >> 24), static_cast<char>((kMessage >> 16) & 0xff),
      static_cast<char>((kMessage >> 8) & 0xff), static_cast<char>(kMessage & 0xff)};
  const std::string body = head + std::string(kSent - head.size(), 'x');
  // Few request threads and many queued places, so that the streams wait for a thread
  // holding what they received.
  app::ApiProcess api({"--max-held-mib", absl::StrCat(kSmallHeldMiB), "--max-request-threads", "8",
                       "--max-queued-requests", "20000"},
                      {{"MONGO_URL", f_.mongo_url}});
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr() << api.Stdout();
  const int port = api.ListeningPort();
  const std::unique_ptr<user::v1::User::Stub> user = UserStub(port);
  ASSERT_GE(Noop(*user, victor_key_), absl::ZeroDuration());
  ASSERT_GE(Health(port), absl::ZeroDuration());
  const int64_t idle = StatusBytes(api.pid(), "VmRSS:");

  const std::vector<std::pair<std::string, std::string>> fields = {
      {"content-type", "application/grpc"},
      {"te", "trailers"},
      {"authorization", "Bearer " + mallory_key_}};
  RssWatch watch(api.pid());
  std::vector<std::unique_ptr<http::H2TestClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<http::H2TestClient>(
        static_cast<uint16_t>(port), http::H2TestClient::Options{.source_address = "127.0.0.2"}));
    for (int n = 0; n < kStreams; ++n) {
      const int32_t id = clients.back()->RequestWithFields("POST", "/vornal.user.v1.User/Noop",
                                                           fields, /*end_stream=*/false);
      clients.back()->SendData(id, body, /*end_stream=*/false);
    }
    clients.back()->RunFor(1);
  }
  const Slowest slowest =
      ProbeVictim(*user, victor_key_, port, watch, absl::Seconds(4), [&clients] {
        for (std::unique_ptr<http::H2TestClient>& client : clients) client->RunFor(1);
      });
  ASSERT_FALSE(watch.killed()) << "resident memory passed " << kKillBound / kMiB << " MiB";
  EXPECT_LT(slowest.noop, absl::Seconds(1));
  EXPECT_LT(slowest.health, absl::Seconds(1));
  // The streams go away with their connections, and so do their bytes.
  const std::string figures = ExpectPeakAndReturn(api.pid(), idle, kSmallHeldMiB, /*margin=*/100,
                                                  [&clients] { clients.clear(); });
  std::cerr << "bodies ahead of their handlers: " << figures << "; slowest noop " << slowest.noop
            << ", health " << slowest.health << "\n";
}

// Many streams of one address asking for a large document of its own whose answers nobody
// reads: each answer fits a stream's queue at once, so its handler ends and the next one
// runs; the queued answers wait for their share.
TEST_F(MemoryTest, AnswersToAReaderThatTakesNothingWaitForTheirShare) {
  constexpr int kConnections = 20;
  constexpr int kStreams = 100;
  constexpr int kSmallHeldMiB = 128;
  model::Device large;
  large.name = "large";
  large.created_by_user_id = mallory_;
  large.updated_by_user_id = mallory_;
  large.description = std::string(200 * 1024, 'd');
  ASSERT_TRUE(f_.cached_devices->Create(large).ok());
  app::ApiProcess api({"--max-held-mib", absl::StrCat(kSmallHeldMiB)},
                      {{"MONGO_URL", f_.mongo_url}});
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr() << api.Stdout();
  const int port = api.ListeningPort();
  const std::unique_ptr<user::v1::User::Stub> user = UserStub(port);
  ASSERT_GE(Noop(*user, victor_key_), absl::ZeroDuration());
  ASSERT_GE(Health(port), absl::ZeroDuration());
  const int64_t idle = StatusBytes(api.pid(), "VmRSS:");

  const std::vector<std::pair<std::string, std::string>> fields = {
      {"authorization", "Bearer " + mallory_key_}};
  RssWatch watch(api.pid());
  std::vector<std::unique_ptr<http::H2TestClient>> clients;
  std::vector<std::vector<int32_t>> streams(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<http::H2TestClient>(
        static_cast<uint16_t>(port),
        http::H2TestClient::Options{.manual_window = true, .source_address = "127.0.0.2"}));
    for (int n = 0; n < kStreams; ++n) {
      streams[i].push_back(clients.back()->RequestWithFields("GET", "/v1/devices/" + large.id,
                                                             fields, /*end_stream=*/true));
    }
    clients.back()->RunFor(1);
  }
  const Slowest slowest =
      ProbeVictim(*user, victor_key_, port, watch, absl::Seconds(4), [&clients] {
        for (std::unique_ptr<http::H2TestClient>& client : clients) client->RunFor(1);
      });
  ASSERT_FALSE(watch.killed()) << "resident memory passed " << kKillBound / kMiB << " MiB";
  int answered = 0;
  for (int i = 0; i < kConnections; ++i) {
    for (int32_t id : streams[i]) answered += clients[i]->stream(id).headers.empty() ? 0 : 1;
  }
  EXPECT_GT(answered, 0) << "the answers were made, at the pace of their share";
  EXPECT_LT(slowest.noop, absl::Seconds(1));
  EXPECT_LT(slowest.health, absl::Seconds(1));
  // The reader goes away: its queued answers go, and the pages go back.
  const std::string figures = ExpectPeakAndReturn(api.pid(), idle, kSmallHeldMiB, /*margin=*/100,
                                                  [&clients] { clients.clear(); });
  std::cerr << "answers to a reader that takes nothing: " << answered << " made, " << figures
            << "; slowest noop " << slowest.noop << ", health " << slowest.health << "\n";
}

// Downloads of `file_id` with `key` from `address`, `streams` on each of `connections`
// connections whose reader takes nothing (its windows stay closed): FindFile over gRPC or
// GET /v1/files/{id}.
std::vector<std::unique_ptr<http::H2TestClient>> DownloadsThatTakeNothing(
    int port, const std::string& key, const std::string& file_id, bool grpc,
    const std::string& address, int connections = 20, int streams = 100) {
  user::v1::FindFileRequest find;
  find.set_id(file_id);
  const std::string payload = find.SerializeAsString();
  EXPECT_LT(payload.size(), 128u);
  const std::string frame =
      std::string({'\0', '\0', '\0', '\0', static_cast<char>(payload.size())}) + payload;
  const std::vector<std::pair<std::string, std::string>> grpc_fields = {
      {"content-type", "application/grpc"}, {"te", "trailers"}, {"authorization", "Bearer " + key}};
  const std::vector<std::pair<std::string, std::string>> rest_fields = {
      {"authorization", "Bearer " + key}};
  std::vector<std::unique_ptr<http::H2TestClient>> clients;
  for (int i = 0; i < connections; ++i) {
    clients.push_back(std::make_unique<http::H2TestClient>(
        static_cast<uint16_t>(port),
        http::H2TestClient::Options{.manual_window = true, .source_address = address}));
    for (int n = 0; n < streams; ++n) {
      if (grpc) {
        clients.back()->RequestWithBody("POST", "/vornal.user.v1.User/FindFile", grpc_fields, frame,
                                        0, 'x');
      } else {
        clients.back()->RequestWithFields("GET", "/v1/files/" + file_id, rest_fields,
                                          /*end_stream=*/true);
      }
    }
    clients.back()->RunFor(10);
  }
  return clients;
}

// The held-bytes budget the download tests run under, with many request threads, so that the
// caller's quarter of them does not bound the downloads before the budget does, whatever the
// machine.
constexpr int kDownloadsHeldMiB = 128;
const std::vector<std::string> kDownloadsArgs = {"--max-held-mib", absl::StrCat(kDownloadsHeldMiB),
                                                 "--max-request-threads", "512"};

// Downloads of one user's file whose reader takes nothing, from one address: over many HTTP/2
// streams whose windows stay closed (gRPC and REST), and over many HTTP/1.1 connections that
// read nothing, each answer small enough to fit its connection's queue, so that its handler
// ends and the answer waits there. What they hold waits for their share, while another user
// is served.
TEST_F(MemoryTest, DownloadsToAReaderThatTakesNothingWaitForTheirShare) {
  // Every attacker connection is a descriptor of this process too.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  enum class Via { kFindFile, kRestHttp2, kRestHttp1 };
  struct Case {
    const char* name;
    Via via;
    size_t file_bytes;
    int connections;
    int streams;
  };
  const Case cases[] = {
      {"FindFile", Via::kFindFile, 4 * kMiB, 20, 100},
      {"GET /v1/files/{id}", Via::kRestHttp2, 4 * kMiB, 20, 100},
      // Some 400 MiB of answers waiting for their peers, were they all made.
      {"GET /v1/files/{id} over HTTP/1.1", Via::kRestHttp1, 200 * 1024, 2000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::FileInfo file = StoreFile("large.bin", c.file_bytes, {mallory_});
    ASSERT_FALSE(file.id.empty());
    app::ApiProcess api(kDownloadsArgs, {{"MONGO_URL", f_.mongo_url}});
    ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr() << api.Stdout();
    const int port = api.ListeningPort();
    const std::unique_ptr<user::v1::User::Stub> user = UserStub(port);
    ASSERT_GE(Noop(*user, victor_key_), absl::ZeroDuration());
    ASSERT_GE(Health(port), absl::ZeroDuration());
    const int64_t idle = StatusBytes(api.pid(), "VmRSS:");

    RssWatch watch(api.pid());
    std::vector<std::unique_ptr<http::H2TestClient>> clients;
    // HTTP/1.1 connections that asked and read nothing, taking so little that the answers wait
    // in the server rather than in the kernel.
    std::vector<int> silent;
    if (c.via == Via::kRestHttp1) {
      const std::string http1_request =
          absl::StrCat("GET /v1/files/", file.id, " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ",
                       mallory_key_, "\r\n\r\n");
      for (int i = 0; i < c.connections; ++i) {
        const int fd = Connected(port, "127.0.0.2", /*small=*/true);
        ASSERT_GE(fd, 0) << "connection " << i;
        silent.push_back(fd);
        ASSERT_EQ(write(fd, http1_request.data(), http1_request.size()),
                  static_cast<ssize_t>(http1_request.size()));
      }
    } else {
      clients = DownloadsThatTakeNothing(port, mallory_key_, file.id, c.via == Via::kFindFile,
                                         "127.0.0.2", c.connections, c.streams);
    }
    const Slowest slowest =
        ProbeVictim(*user, victor_key_, port, watch, absl::Seconds(4), [&clients] {
          for (std::unique_ptr<http::H2TestClient>& client : clients) client->RunFor(1);
          absl::SleepFor(absl::Milliseconds(100));
        });
    ASSERT_FALSE(watch.killed()) << "resident memory passed " << kKillBound / kMiB << " MiB";
    EXPECT_LT(slowest.noop, absl::Seconds(1));
    EXPECT_LT(slowest.health, absl::Seconds(1));
    // The reader goes away: its waiting downloads end, and the pages go back.
    const std::string figures = ExpectPeakAndReturn(api.pid(), idle, kDownloadsHeldMiB,
                                                    /*margin=*/200, [&clients, &silent] {
                                                      clients.clear();
                                                      for (const int fd : silent) close(fd);
                                                      silent.clear();
                                                    });
    std::cerr << c.name << ": " << figures << "; slowest noop " << slowest.noop << ", health "
              << slowest.health << "\n";
  }
}

// A node script of tests/node with `args`, run to its end; its output, and whether it ended well.
std::pair<bool, std::string> RunNode(const std::string& script, const std::string& args) {
  const std::string cmd =
      absl::StrCat("node ", vornal::testing::SourceDir(), "/tests/node/", script, " --source ",
                   vornal::testing::SourceDir(), " ", args, " 2>&1");
  std::string output;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {false, "popen failed"};
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) output.append(buf, n);
  const int status = pclose(p);
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, output};
}

// K users that collude, each from an address of its own with as many downloads to a reader that
// takes nothing as the one user above, leave another user its share of the held bytes: its
// download of a file of its own, its key check and the anonymous health check from 127.0.0.3
// are each answered within a second throughout, and the process stays within its budget. The
// user that came first took all but the reserve while it was alone, and the reserve went to the
// others as newcomers; what the victim waits for comes from the downloads stalled the longest of
// the user that holds the most, whose answers are taken back for it. The downloads come over
// HTTP/2 streams whose windows stay closed, or over HTTP/1.1 connections that read nothing.
struct Collusion {
  int colluders;
  bool http1;
};

class CollidingDownloadsTest : public MemoryTest,
                               public ::testing::WithParamInterface<Collusion> {};

TEST_P(CollidingDownloadsTest, LeaveAnotherUserItsDownload) {
  const int colluders = GetParam().colluders;
  // Over HTTP/1.1 each download of 16 MiB fills its socket's buffers (a few MiB), and its
  // handler then waits holding its piece and what waits for the socket, some 3 MiB: 40 of them
  // pass a user's share of 32 MiB alone.
  constexpr int kHttp1Connections = 40;
  constexpr int kHttp1HeldMiB = 32;
  const bool http1 = GetParam().http1;
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<std::string> keys;
  std::vector<std::string> owners;
  for (int i = 0; i < colluders; ++i) {
    owners.push_back(f_.NewUser(absl::StrCat("mallory-", i)));
    keys.push_back(f_.NewApiKey(owners.back()));
  }
  const model::FileInfo large = StoreFile("large.bin", (http1 ? 16 : 4) * kMiB, owners);
  const size_t own_bytes = kMiB;
  const model::FileInfo own = StoreFile("own.bin", own_bytes, {victor_});
  const int held_mib = http1 ? kHttp1HeldMiB : kDownloadsHeldMiB;
  app::ApiProcess api({"--max-held-mib", absl::StrCat(held_mib), "--max-request-threads", "512"},
                      {{"MONGO_URL", f_.mongo_url}});
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr() << api.Stdout();
  const int port = api.ListeningPort();
  const int64_t idle = StatusBytes(api.pid(), "VmRSS:");

  RssWatch watch(api.pid());
  std::vector<std::unique_ptr<http::H2TestClient>> clients;
  std::vector<int> silent;
  const absl::Cleanup close_silent = [&silent] {
    for (const int fd : silent) close(fd);
  };
  const std::vector<std::string> addresses = hostiletest::AttackerAddresses(colluders);
  for (int i = 0; i < colluders; ++i) {
    if (http1) {
      const std::string request =
          absl::StrCat("GET /v1/files/", large.id, " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ",
                       keys[i], "\r\n\r\n");
      for (int n = 0; n < kHttp1Connections; ++n) {
        const int fd = Connected(port, addresses[i].c_str(), /*small=*/true);
        ASSERT_GE(fd, 0) << "connection " << n << " of " << addresses[i];
        silent.push_back(fd);
        ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
      }
      continue;
    }
    for (std::unique_ptr<http::H2TestClient>& client :
         DownloadsThatTakeNothing(port, keys[i], large.id, /*grpc=*/false, addresses[i])) {
      clients.push_back(std::move(client));
    }
  }
  std::optional<hostiletest::VictimLoop> victim;
  victim.emplace(port, victor_key_,
                 std::vector<hostiletest::VictimCall>{
                     {"GET /v1/files/{own}",
                      [&own, own_bytes, this](hostiletest::LoopbackHttp& http, std::string& seen) {
                        const hostiletest::HttpAnswer answer =
                            http.Call("GET", "/v1/files/" + own.id,
                                      absl::StrCat("Authorization: Bearer ", victor_key_));
                        seen = absl::StrCat(answer.status, " with ", answer.body.size(), " bytes");
                        return answer.status == 200 && answer.body.size() == own_bytes;
                      }}});
  const absl::Time until = absl::Now() + absl::Seconds(5);
  while (absl::Now() < until && !watch.killed()) {
    for (std::unique_ptr<http::H2TestClient>& client : clients) client->RunFor(1);
    absl::SleepFor(absl::Milliseconds(100));
  }
  const hostiletest::VictimReport report = victim->Stop();
  victim.reset();
  ASSERT_FALSE(watch.killed()) << "resident memory passed " << kKillBound / kMiB << " MiB";
  RecordProperty("victim_rounds", report.rounds);
  RecordProperty("slowest_victim_ms", static_cast<int>(absl::ToInt64Milliseconds(report.slowest)));
  EXPECT_GE(report.rounds, 3);
  EXPECT_EQ(report.failed, 0) << absl::StrJoin(report.failures, "\n");
  const std::string figures = ExpectPeakAndReturn(api.pid(), idle, held_mib,
                                                  /*margin=*/200, [&clients, &silent] {
                                                    clients.clear();
                                                    for (const int fd : silent) close(fd);
                                                    silent.clear();
                                                  });
  std::cerr << colluders << " colluders: " << figures << "; " << report.rounds
            << " victim rounds, slowest call " << report.slowest << "\n";
}

INSTANTIATE_TEST_SUITE_P(Colluders, CollidingDownloadsTest,
                         // The victim's download holds three times its size: over HTTP/1.1
                         // one user's downloads fill the smaller budget's share alone, and the
                         // victim's 3 MiB cannot come from the reserve.
                         ::testing::Values(Collusion{4, false}, Collusion{8, false},
                                           Collusion{1, true}),
                         [](const ::testing::TestParamInfo<Collusion>& info) {
                           return absl::StrCat(info.param.colluders, "Users",
                                               info.param.http1 ? "OverHttp1" : "");
                         });

// A node script of tests/node left running in the background until killed; its output goes
// to a file.
class NodeChild {
 public:
  NodeChild(const std::string& script, const std::vector<std::string>& args)
      : out_(absl::StrCat(::testing::TempDir(), "/node-", getpid(), "-", script, ".out")) {
    std::vector<std::string> argv = {
        "node", absl::StrCat(vornal::testing::SourceDir(), "/tests/node/", script), "--source",
        vornal::testing::SourceDir()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> raw;
      for (std::string& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execvp("node", raw.data());
      _exit(127);
    }
  }
  ~NodeChild() { Kill(); }
  // Waits up to `within` for `text` in the output.
  bool WaitFor(std::string_view text, absl::Duration within) {
    const absl::Time until = absl::Now() + within;
    while (absl::Now() < until) {
      if (Output().find(text) != std::string::npos) return true;
      absl::SleepFor(absl::Milliseconds(50));
    }
    return false;
  }
  std::string Output() const {
    std::ifstream in(out_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// Uploads over grpc-js with gzip that never end, from one key on 127.0.0.2: each 4,000,000-byte
// zero chunk comes as a few KiB, and goes to the file store as it comes; the process holds no
// more than the messages being received, the victim is served, and the memory comes back once
// the client goes. Beside it, an upload of twice the budget stores and reads back whole, and
// the same contents again answer the stored file and leave no second copy.
TEST_F(MemoryTest, UploadsThatNeverEndHoldNoMoreThanTheirMessages) {
  constexpr int kSmallHeldMiB = 64;
  app::ApiProcess api({"--max-held-mib", absl::StrCat(kSmallHeldMiB), "--max-file-size-mib", "256"},
                      {{"MONGO_URL", f_.mongo_url}});
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr() << api.Stdout();
  const int port = api.ListeningPort();
  const std::unique_ptr<user::v1::User::Stub> user = UserStub(port);
  ASSERT_GE(Noop(*user, victor_key_), absl::ZeroDuration());
  ASSERT_GE(Health(port), absl::ZeroDuration());
  const int64_t idle = StatusBytes(api.pid(), "VmRSS:");
  const std::string target = absl::StrCat("127.0.0.1:", port);

  RssWatch watch(api.pid());
  {
    NodeChild flood("upload_flood.js",
                    {"--target", target, "--key", mallory_key_, "--streams", "8", "--messages",
                     "16", "--bytes", "4000000", "--local", "127.0.0.2"});
    ASSERT_TRUE(flood.WaitFor("flooding", absl::Seconds(20))) << flood.Output();
    const Slowest slowest = ProbeVictim(*user, victor_key_, port, watch, absl::Seconds(5),
                                        [] { absl::SleepFor(absl::Milliseconds(50)); });
    ASSERT_FALSE(watch.killed()) << "resident memory passed " << kKillBound / kMiB << " MiB";
    EXPECT_LT(slowest.noop, absl::Seconds(1));
    EXPECT_LT(slowest.health, absl::Seconds(1));
    const std::string figures = ExpectPeakAndReturn(
        api.pid(), idle, kSmallHeldMiB, /*margin=*/64, [&flood] { flood.Kill(); },
        absl::Seconds(10), /*slack_mib=*/128);
    std::cerr << "uploads that never end: " << figures << "; slowest noop " << slowest.noop
              << ", health " << slowest.health << "\n"
              << flood.Output();
  }
  // The abandoned uploads left no chunk.
  const absl::Time until = absl::Now() + absl::Seconds(10);
  absl::StatusOr<int64_t> chunks;
  while (absl::Now() < until) {
    chunks = f_.db->GetCollection("fs.chunks").CountDocuments(mongo::Document{});
    if (chunks.ok() && *chunks == 0) break;
    absl::SleepFor(absl::Milliseconds(100));
  }
  ASSERT_TRUE(chunks.ok()) << chunks.status();
  EXPECT_EQ(*chunks, 0);

  // Twice the budget, uploaded and read back byte for byte; then the same contents again.
  constexpr int64_t kBytes = 2 * kSmallHeldMiB * kMiB;
  const std::string round_trip =
      absl::StrCat("--target ", target, " --key ", mallory_key_, " --bytes ", kBytes);
  const auto [first_ok, first] = RunNode("file_round_trip.js", round_trip);
  ASSERT_TRUE(first_ok) << first;
  const auto [again_ok, again] = RunNode("file_round_trip.js", round_trip);
  ASSERT_TRUE(again_ok) << again;
  const size_t at = first.find("ok round trip ");
  ASSERT_NE(at, std::string::npos) << first;
  EXPECT_NE(again.find(first.substr(at, 14 + 20)), std::string::npos)
      << "the same contents answer the stored file: " << first << again;
  absl::StatusOr<int64_t> files =
      f_.db->GetCollection("fs.files").CountDocuments(mongo::Document{});
  chunks = f_.db->GetCollection("fs.chunks").CountDocuments(mongo::Document{});
  ASSERT_TRUE(files.ok() && chunks.ok());
  EXPECT_EQ(*files, 1);
  EXPECT_EQ(*chunks, (kBytes + 261119) / 261120);
  // Neither upload was held whole.
  const int64_t hwm = StatusBytes(api.pid(), "VmHWM:");
  EXPECT_LE(hwm, idle + (kSmallHeldMiB + 64) * kMiB)
      << "idle " << idle / kMiB << " MiB, peak " << hwm / kMiB << " MiB";
  std::cerr << "uploads of twice the budget: idle " << idle / kMiB << " MiB, peak " << hwm / kMiB
            << " MiB\n";
}

// One owner's long-lived streams (agent tunnels that wait for their first message, as a fleet's
// agents' streams wait for their next event) from the owner's own address hold none of the held
// bytes while they write nothing: with more of them open than the budget has blocks, the owner's
// own download from that address is still answered within a second, as are its key check and
// the health check.
TEST_F(MemoryTest, LongLivedStreamsOfOneOwnerLeaveItsBytesFree) {
  // 16 MiB in blocks of 32 KiB: 448 blocks short of the reserve.
  constexpr int kConnections = 5;
  constexpr int kStreams = 100;
  constexpr size_t kOwnBytes = kMiB;
  const model::FileInfo own = StoreFile("own.bin", kOwnBytes, {victor_});
  app::ApiProcess api({"--max-held-mib", "16"}, {{"MONGO_URL", f_.mongo_url}});
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr() << api.Stdout();
  const int port = api.ListeningPort();
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"content-type", "application/grpc"},
      {"te", "trailers"},
      {"authorization", "Bearer " + victor_key_}};
  std::vector<std::unique_ptr<http::H2TestClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<http::H2TestClient>(
        static_cast<uint16_t>(port),
        http::H2TestClient::Options{.source_address = hostiletest::kVictimAddress}));
    ASSERT_TRUE(clients.back()->connected());
    for (int n = 0; n < kStreams; ++n) {
      clients.back()->RequestWithFields("POST", "/vornal.agent.v1.Agent/Tunnel", fields,
                                        /*end_stream=*/false);
    }
    clients.back()->RunFor(10);
  }
  for (std::unique_ptr<http::H2TestClient>& client : clients) client->RunFor(50);
  std::optional<hostiletest::VictimLoop> victim;
  victim.emplace(
      port, victor_key_,
      std::vector<hostiletest::VictimCall>{
          {"GET /v1/files/{own}", [&own, this](hostiletest::LoopbackHttp& http, std::string& seen) {
             const hostiletest::HttpAnswer answer = http.Call(
                 "GET", "/v1/files/" + own.id, absl::StrCat("Authorization: Bearer ", victor_key_));
             seen = absl::StrCat(answer.status, " with ", answer.body.size(), " bytes");
             return answer.status == 200 && answer.body.size() == kOwnBytes;
           }}});
  const absl::Time until = absl::Now() + absl::Seconds(3);
  while (absl::Now() < until) {
    for (std::unique_ptr<http::H2TestClient>& client : clients) client->RunFor(1);
    absl::SleepFor(absl::Milliseconds(100));
  }
  const hostiletest::VictimReport report = victim->Stop();
  victim.reset();
  EXPECT_GT(report.rounds, 0);
  EXPECT_EQ(report.failed, 0) << absl::StrJoin(report.failures, "\n");
  int open = 0;
  for (std::unique_ptr<http::H2TestClient>& client : clients) {
    for (int32_t id = 1; id < 2 * kStreams; id += 2) {
      if (!client->stream(id).closed) ++open;
    }
  }
  EXPECT_EQ(open, kConnections * kStreams) << "the tunnels stay open";
  std::cerr << "beside " << open << " open tunnels: " << report.rounds
            << " victim rounds, slowest call " << report.slowest << "\n";
}

// GetFileContents answers a file whole: calls for a file larger than the caller's share, from a
// reader that takes nothing, wait for their share before the file is read, and those past their
// deadline are refused; the victim is served and the memory stays within the budget.
TEST_F(MemoryTest, WholeFileAnswersToAReaderThatTakesNothingWaitForTheirShare) {
  constexpr int kConnections = 10;
  constexpr int kStreams = 20;
  constexpr int kSmallHeldMiB = 64;
  const model::FileInfo file = StoreFile("whole.bin", 20 * kMiB, {mallory_});
  ASSERT_FALSE(file.id.empty());
  agent::v1::GetFileContentsRequest get;
  get.set_id(file.id);
  const std::string payload = get.SerializeAsString();
  const std::string frame =
      std::string({'\0', '\0', '\0', '\0', static_cast<char>(payload.size())}) + payload;
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"content-type", "application/grpc"},
      {"te", "trailers"},
      {"grpc-timeout", "3S"},
      {"authorization", "Bearer " + mallory_key_}};
  app::ApiProcess api(
      {"--max-held-mib", absl::StrCat(kSmallHeldMiB), "--max-request-threads", "512"},
      {{"MONGO_URL", f_.mongo_url}});
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr() << api.Stdout();
  const int port = api.ListeningPort();
  const std::unique_ptr<user::v1::User::Stub> user = UserStub(port);
  ASSERT_GE(Noop(*user, victor_key_), absl::ZeroDuration());
  ASSERT_GE(Health(port), absl::ZeroDuration());
  const int64_t idle = StatusBytes(api.pid(), "VmRSS:");

  RssWatch watch(api.pid());
  std::vector<std::unique_ptr<http::H2TestClient>> clients;
  std::vector<std::vector<int32_t>> streams(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<http::H2TestClient>(
        static_cast<uint16_t>(port),
        http::H2TestClient::Options{.manual_window = true, .source_address = "127.0.0.2"}));
    for (int n = 0; n < kStreams; ++n) {
      streams[i].push_back(clients.back()->RequestWithBody(
          "POST", "/vornal.agent.v1.Agent/GetFileContents", fields, frame, 0, 'x'));
    }
    clients.back()->RunFor(10);
  }
  const Slowest slowest =
      ProbeVictim(*user, victor_key_, port, watch, absl::Seconds(5), [&clients] {
        for (std::unique_ptr<http::H2TestClient>& client : clients) client->RunFor(1);
        absl::SleepFor(absl::Milliseconds(100));
      });
  ASSERT_FALSE(watch.killed()) << "resident memory passed " << kKillBound / kMiB << " MiB";
  EXPECT_LT(slowest.noop, absl::Seconds(1));
  EXPECT_LT(slowest.health, absl::Seconds(1));
  const std::string figures = ExpectPeakAndReturn(
      api.pid(), idle, kSmallHeldMiB, /*margin=*/64, [&clients] { clients.clear(); },
      absl::Seconds(10), /*slack_mib=*/128);
  std::cerr << "whole-file answers: " << figures << "; slowest noop " << slowest.noop << ", health "
            << slowest.health << "\n";
}

// What the victim saw while it downloaded a file at full speed and checked its health.
struct FullSpeed {
  absl::Duration health_p99;
  int checks = 0;
  int downloads = 0;
  int failures = 0;
  double mib_per_second = 0;
};

// The victim, on 127.0.0.3 with `key`, downloads `file_id` (`bytes` long) over HTTP/2 again and
// again as fast as it reads (each DATA frame it takes releases held bytes), while its health is
// checked every 5 ms, for `how_long`.
FullSpeed DownloadAtFullSpeed(int port, const std::string& key, const std::string& file_id,
                              size_t bytes, absl::Duration how_long) {
  std::atomic<bool> stop{false};
  std::atomic<int> downloads{0}, failures{0};
  const absl::Time start = absl::Now();
  std::thread downloader([&] {
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"authorization", "Bearer " + key}};
    while (!stop) {
      http::H2TestClient client(
          static_cast<uint16_t>(port),
          {.initial_window = static_cast<int32_t>(8 * kMiB), .source_address = "127.0.0.3"});
      const int32_t id =
          client.RequestWithFields("GET", "/v1/files/" + file_id, fields, /*end_stream=*/true);
      client.RunUntil([&] { return client.stream(id).closed || client.eof(); });
      const http::H2TestClient::Stream& answer = client.stream(id);
      if (answer.closed && answer.close_error == 0 && answer.body.size() == bytes) {
        ++downloads;
      } else {
        ++failures;
      }
    }
  });
  std::vector<absl::Duration> checks;
  while (absl::Now() - start < how_long) {
    const absl::Duration h = Health(port);
    EXPECT_GE(h, absl::ZeroDuration());
    checks.push_back(h);
    absl::SleepFor(absl::Milliseconds(5));
  }
  stop = true;
  downloader.join();
  const absl::Duration took = absl::Now() - start;
  std::sort(checks.begin(), checks.end());
  FullSpeed seen;
  seen.checks = static_cast<int>(checks.size());
  if (!checks.empty()) seen.health_p99 = checks[(checks.size() * 99 + 99) / 100 - 1];
  seen.downloads = downloads;
  seen.failures = failures;
  seen.mib_per_second = static_cast<double>(downloads) * static_cast<double>(bytes) / kMiB /
                        absl::ToDoubleSeconds(took);
  return seen;
}

// Two thousand downloads of two attackers (127.0.0.2 and 127.0.0.4, an account each) whose
// readers take nothing wait parked on a small budget of held bytes, beside a victim that
// downloads a file of its own at full speed: every piece the victim takes releases held bytes,
// and a release wakes only the waits it grants (none of these), so the victim's health checks
// and its download rate are as they were without the waiters. No attacker stream is refused.
TEST_F(MemoryTest, ParkedDownloadsLeaveAVictimAtFullSpeedAlone) {
  constexpr int kSmallHeldMiB = 32;
  constexpr int kConnections = 10;  // an attacker's
  constexpr int kStreams = 100;     // a connection's: --max-connection-handlers
  constexpr absl::Duration kRun = absl::Seconds(3);
  const auto file_of = [this](size_t bytes, const std::vector<std::string>& readers) {
    return StoreFile("file.bin", bytes, readers).id;
  };
  struct Attacker {
    const char* address;
    std::string key;
  };
  const std::string trudy = f_.NewUser("trudy");
  const Attacker attackers[] = {{"127.0.0.2", mallory_key_}, {"127.0.0.4", f_.NewApiKey(trudy)}};
  // Each attacker download holds three times its piece of 1,000,000 bytes, far past a share of
  // 32 MiB shared by the many; the victim's file is small enough for the reserve of the budget
  // (a download holds three times its file), whoever holds the rest.
  const std::string large = file_of(4 * kMiB, {mallory_, trudy});
  constexpr size_t kVictimBytes = 256 * 1024;
  const std::string small = file_of(kVictimBytes, {victor_});
  // A caller's quarter of the request threads holds its thousand downloads.
  app::ApiProcess api(
      {"--max-held-mib", absl::StrCat(kSmallHeldMiB), "--max-request-threads", "4096"},
      {{"MONGO_URL", f_.mongo_url}});
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr() << api.Stdout();
  const int port = api.ListeningPort();
  ASSERT_GE(Health(port), absl::ZeroDuration());

  const FullSpeed alone = DownloadAtFullSpeed(port, victor_key_, small, kVictimBytes, kRun);
  ASSERT_GT(alone.downloads, 0);
  EXPECT_EQ(alone.failures, 0);

  // The attackers' streams, made and then kept on one thread that reads their frames (their
  // windows stay closed) until the victim's second run ended.
  std::atomic<bool> stop{false};
  // Streams still open and answered, as of the attacker's last round; -1 before the first.
  // Streams refused.
  std::atomic<int> open{-1}, answered{0}, ended_waiting{0};
  std::thread attacker([&] {
    std::vector<std::unique_ptr<http::H2TestClient>> clients;
    std::vector<std::vector<int32_t>> streams;
    for (const Attacker& a : attackers) {
      const std::vector<std::pair<std::string, std::string>> fields = {
          {"authorization", "Bearer " + a.key}};
      for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<http::H2TestClient>(
            static_cast<uint16_t>(port),
            http::H2TestClient::Options{.manual_window = true, .source_address = a.address}));
        streams.emplace_back();
        for (int n = 0; n < kStreams; ++n) {
          streams.back().push_back(clients.back()->RequestWithFields("GET", "/v1/files/" + large,
                                                                     fields, /*end_stream=*/true));
        }
        clients.back()->RunFor(10);
      }
    }
    while (!stop) {
      int still_open = 0, with_answer = 0, cut_waiting = 0;
      for (size_t i = 0; i < clients.size(); ++i) {
        clients[i]->RunFor(1);
        for (const int32_t id : streams[i]) {
          const http::H2TestClient::Stream& s = clients[i]->stream(id);
          const bool ended = s.closed || clients[i]->eof();
          still_open += ended ? 0 : 1;
          with_answer += s.headers.empty() ? 0 : 1;
          cut_waiting += s.closed && s.close_error == NGHTTP2_REFUSED_STREAM ? 1 : 0;
        }
      }
      open = still_open;
      answered = with_answer;
      ended_waiting = cut_waiting;
    }
  });
  const absl::Time until = absl::Now() + absl::Seconds(20);
  while (open < 0 && absl::Now() < until) absl::SleepFor(absl::Milliseconds(50));
  ASSERT_GE(open, 0);
  // The handlers start and park: their streams stay open, and almost none is answered.
  absl::SleepFor(absl::Seconds(1));
  const int parked = open - answered;
  const FullSpeed beside = DownloadAtFullSpeed(port, victor_key_, small, kVictimBytes, kRun);
  const int open_after = open, answered_after = answered;
  stop = true;
  attacker.join();

  constexpr int kWaiters = 2 * kConnections * kStreams;
  EXPECT_GE(parked, kWaiters * 9 / 10)
      << "streams open " << open_after << ", answered " << answered_after;
  // None is refused: only answers under way whose reader took nothing may have been taken back
  // (reset with CANCEL), for a victim that waited for bytes.
  EXPECT_EQ(ended_waiting.load(), 0) << "no attacker stream was refused";
  EXPECT_EQ(beside.failures, 0);
  // Within half again the figure without the waiters; a p99 under 50 ms counts as within
  // whatever it was alone, so that the scheduler's noise on a base of a millisecond or two
  // does not decide.
  EXPECT_LE(beside.health_p99, std::max(alone.health_p99 * 3 / 2, absl::Milliseconds(50)))
      << "alone " << alone.health_p99;
  EXPECT_GE(beside.mib_per_second, alone.mib_per_second / 2)
      << "the victim's downloads keep their pace: alone " << alone.mib_per_second << " MiB/s";
  std::cerr << "health p99 alone " << alone.health_p99 << " (" << alone.checks << " checks, "
            << alone.downloads << " downloads, " << alone.mib_per_second << " MiB/s); beside "
            << parked << " parked downloads " << beside.health_p99 << " (" << beside.checks
            << " checks, " << beside.downloads << " downloads, " << beside.mib_per_second
            << " MiB/s); answers taken back " << kWaiters - open_after << "\n";
}

}  // namespace
}  // namespace vornal::agentgrpcserver
