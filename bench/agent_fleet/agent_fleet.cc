// A fleet of simulated agents against vornal-api processes on the development services.
//
//   agent_fleet --agents N --hold-secs S [--heartbeat-secs H] [--sims K] [--ramp R]
//               [--servers P] [--hostile a|b|c|d|e|f|g] [--check]
//   (the hostile modes also by name: non-reading, slow-metrics, redfish-flood, redis-pause,
//   many-users-slow-metrics, tunnel-resets, gzip-replies)
//
// Set-up (not measured): a Redis of its own, a database on the MongoDB development server, one
// user with an API key, N devices with agent ids and stored configurations, another user with
// a key of its own for the hostile load, and RLIMIT_NOFILE raised. Then P vornal-api processes
// start on those stores and K simulator processes (this program with --sim, at least one a
// server, each on one server in turn) bring up N/K agents each: one connection per agent
// carrying GetConfigStream and Tunnel, announced, answering pings, the Redfish requests and the
// I2C bus request. The agents connect from addresses of 127.1.0.0/16, four to an address (as a
// few agents share a site's address), so that the server's per-address shares see a fleet;
// the hostile loads connect from 127.0.0.1. Once all are announced the hostile load (if any) starts
// beside them on the first server, and the hold begins:
//   - four times a second: each server's VmRSS, VmHWM and threads (mappings once a second),
//     from the fleet's opening to its end, and the fleet's agents online (the marks in s:ca
//     not yet expired, less those of the hostile loads' and the probe's agents);
//   - 1% of the devices reconfigured from this process (a field changed in the store, then
//     ReconfigureDeviceByID), timing the change event on each tunnel (also split into the
//     reconfiguration here and the delivery from its publication) and the new configuration
//     on each stream;
//   - 200 TunnelSendRecv calls (i2c_find_busses_request) to random agents from this process,
//     timing each round trip;
//   - from the simulators: each agent's intervals between pings.
// Changes and requests thus always come through a process other than the one holding the
// agent's tunnel, as they do in a deployment of several processes.
// The hostile loads, each a client of this process over loopback (bench/agent_fleet/hostile.h):
//   a  600 tunnels on connections of their own with an answer window of 0, each announcing an
//      agent of the hostile user and sending 16,000 NoopRequests it never reads answers to;
//   b  100 metric streams of the hostile user (one load a second) against the test
//      victoria-metrics behind a proxy that holds each answer 2 s;
//   c  64 tunnels on one connection, all announcing the hostile user's one agent and sending
//      small Redfish reports as fast as the connection takes them;
//   d  the run's Redis stopped (SIGSTOP) 10 s into the hold for 10 s, then continued: how long
//      after its return every agent is online again and every pending change delivered;
//   e  20 users, each with a device of its own and an API key, each holding 100 of that
//      device's metric streams (several parts a load) against the test victoria-metrics behind
//      a proxy that holds each answer 30 s;
//   f  1,000 tunnels of the hostile user, a hundred to a connection, each announcing an agent of
//      its own, opened together every 8 s and all reset (RST_STREAM CANCEL) 5 ms after their
//      first heartbeat tick comes due (a ping period after the opening); after each round's
//      resets a new tunnel of the fleet's user from 127.0.0.3 is timed to the server's first
//      message on it (the worst of the rounds is the figure: 1 s at most);
//   g  100 tunnels of the hostile user, each on a connection of its own announcing an agent of
//      its own, sending gzip-compressed replies (response_to_id set) of a 3 MiB error text,
//      about 3 KiB on the wire, as fast as flow control lets them: the servers' VmHWM.
// Prints the figures, among them a summary line of those the fleet's targets are stated in
// (agents online, ping p99 as a share of the period, change events p99, TunnelSendRecv median
// over its floor, the reply poll period, threads, VmHWM); with --check exits 1 when a target of the
// smoke run is missed (all agents online in every sample, maximum ping lateness under 1 s, threads
// at most MaxSmokeThreads(), every change delivered).

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "bench/agent_fleet/hostile.h"
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"
#include "cmd/api/agentgrpcserver/tunnel_ids.h"
#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/storage/mongo/stores/api_keys_store.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/storage/redis/testing/redis_servers.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "internal/sched/spin_budget.h"
#include "tests/agent_simulator/fleet.h"
#include "tests/fixtures/delaying_proxy.h"
#include "tests/fixtures/servers.h"

namespace vornal {
namespace {

using Clock = std::chrono::system_clock;

// The server's threads at most, whatever the number of agents: the streams park on fibers
// between their events, so threads are the I/O threads, the bounded pool of the streams'
// events and the request tasks of the moment (the ramp's unary calls), not a thread a stream.
// The I/O threads and both pools' bounds grow with the cores, and the ramp's request threads
// stay idle through the hold, so the bound does too: the smoke run holds about 80 on 2 cores
// and 200 to 260 on 16. Either is far below the 600 that a thread for each of the 300 agents'
// configuration streams and tunnels would take.
int MaxSmokeThreads() { return std::max(250, 64 + 16 * sched::AvailableCores()); }

struct Options {
  int agents = 300;
  int hold_secs = 30;
  int heartbeat_secs = 2;
  int sims = 1;
  // Agents each simulator has opening at once.
  int ramp = 200;
  // Server processes on the same stores, the agents spread over them.
  int servers = 1;
  // A hostile load beside the fleet: 'a' to 'g' (0: none).
  char hostile = 0;
  bool check = false;
  // --sim mode
  bool sim = false;
  std::string address, key, ids_file;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    const auto number = [&]() {
      int n = 0;
      if (!absl::SimpleAtoi(value(), &n) || n <= 0) {
        std::fprintf(stderr, "%s needs a positive number\n", arg.c_str());
        std::exit(2);
      }
      return n;
    };
    if (arg == "--agents")
      o.agents = number();
    else if (arg == "--hold-secs")
      o.hold_secs = number();
    else if (arg == "--heartbeat-secs")
      o.heartbeat_secs = number();
    else if (arg == "--ramp")
      o.ramp = number();
    else if (arg == "--sims")
      o.sims = number();
    else if (arg == "--servers")
      o.servers = number();
    else if (arg == "--hostile") {
      // By letter or by name.
      static const std::map<std::string, char> kModes = {
          {"a", 'a'}, {"non-reading", 'a'},
          {"b", 'b'}, {"slow-metrics", 'b'},
          {"c", 'c'}, {"redfish-flood", 'c'},
          {"d", 'd'}, {"redis-pause", 'd'},
          {"e", 'e'}, {"many-users-slow-metrics", 'e'},
          {"f", 'f'}, {"tunnel-resets", 'f'},
          {"g", 'g'}, {"gzip-replies", 'g'}};
      const auto mode = kModes.find(value());
      if (mode == kModes.end()) {
        std::fprintf(stderr,
                     "--hostile is one of a (non-reading), b (slow-metrics), c (redfish-flood), "
                     "d (redis-pause), e (many-users-slow-metrics), f (tunnel-resets), "
                     "g (gzip-replies)\n");
        std::exit(2);
      }
      o.hostile = mode->second;
    } else if (arg == "--check")
      o.check = true;
    else if (arg == "--sim")
      o.sim = true;
    else if (arg == "--address")
      o.address = value();
    else if (arg == "--key")
      o.key = value();
    else if (arg == "--ids")
      o.ids_file = value();
    else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      std::exit(2);
    }
  }
  if (o.heartbeat_secs < 2) {
    std::fprintf(stderr, "--heartbeat-secs must be at least 2\n");
    std::exit(2);
  }
  return o;
}

void RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// --- the simulator process ---
// Reads its agents from a file (a line each: the agent id and the address it connects from),
// brings them up, prints "ready" (or "failed"), starts
// measuring on "hold" from standard input and on "stop" prints its records and ends; until
// then it opens again every call that ended, once a second:
//   L <lateness us>          one per ping interval
//   E <agent> <config> <ns>  a change event's arrival
//   C <agent> <config> <ns>  a configuration's arrival on the stream
//   R <reopened>             configuration streams opened again during the ramp
//   T <reopened>             tunnels refused during the ramp and opened again
//   Y <n> <call> <code> <message>  calls that ended so (before X)
//   X <ended>                agents whose call ended
int RunSim(const Options& o) {
  std::vector<std::string> ids, sources;
  std::ifstream in(o.ids_file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const size_t space = line.find(' ');
    ids.push_back(line.substr(0, space));
    sources.push_back(space == std::string::npos ? "" : line.substr(space + 1));
  }
  testing::agentsim::Fleet fleet({.address = o.address,
                                  .api_key = o.key,
                                  .agent_ids = ids,
                                  .source_addresses = sources,
                                  .heartbeat_secs = o.heartbeat_secs,
                                  .ramp = o.ramp});
  const bool up = fleet.Start(absl::Minutes(30));
  std::printf(up ? "ready\n" : "failed\n");
  std::fflush(stdout);
  // Between the driver's commands, every second: agents whose call ended open it again, as
  // agents do.
  std::string command;
  for (bool stop = false; !stop;) {
    pollfd in{0, POLLIN, 0};
    if (poll(&in, 1, 1000) <= 0) {
      fleet.ReopenEnded();
      continue;
    }
    char c = 0;
    if (read(0, &c, 1) != 1) break;
    if (c != '\n') {
      command.push_back(c);
      continue;
    }
    if (command == "hold") fleet.StartMeasuring();
    stop = command == "stop";
    command.clear();
  }
  const testing::agentsim::FleetReport report = fleet.Report();
  std::string out;
  for (const std::chrono::microseconds l : report.ping_lateness) {
    out += "L " + std::to_string(l.count()) + "\n";
  }
  for (const auto& e : report.change_events) {
    out += "E " + e.agent_id + " " + e.config_id + " " + std::to_string(Nanos(e.at)) + "\n";
  }
  for (const auto& c : report.configs) {
    out += "C " + c.agent_id + " " + c.config_id + " " + std::to_string(Nanos(c.at)) + "\n";
  }
  out += "R " + std::to_string(report.reopened) + "\n";
  out += "T " + std::to_string(report.reopened_tunnels) + "\n";
  for (const auto& [reason, n] : report.end_reasons) {
    // One line each: the reason's text may hold anything but a line end.
    std::string text = reason;
    std::replace(text.begin(), text.end(), '\n', ' ');
    out += "Y " + std::to_string(n) + " " + text + "\n";
  }
  out += "X " + std::to_string(report.ended) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::_Exit(0);  // thousands of calls need not be torn down one by one
}

// --- the driver ---

struct Sim {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
};

Sim Spawn(const std::string& self, const std::vector<std::string>& args) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(self.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(self.c_str(), argv.data());
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  return Sim{pid, fdopen(to_child[1], "w"), fdopen(from_child[0], "r")};
}

std::string ReadLine(FILE* f) {
  std::string line;
  for (int c = std::fgetc(f); c != EOF && c != '\n'; c = std::fgetc(f)) line.push_back(char(c));
  return line;
}

struct Status {
  std::int64_t rss_kib = 0, hwm_kib = 0, threads = 0;
};

Status StatusOf(pid_t pid) {
  Status s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    const auto field = [&line](const char* name, std::int64_t& into) {
      if (line.rfind(name, 0) == 0) {
        std::istringstream(line.substr(std::string(name).size())) >> into;
      }
    };
    field("VmRSS:", s.rss_kib);
    field("VmHWM:", s.hwm_kib);
    field("Threads:", s.threads);
  }
  return s;
}

std::int64_t MappingsOf(pid_t pid) {
  std::int64_t n = 0;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

// The fleet's agents online now (their marks not yet expired): those of every agent less those
// of `others` (the hostile loads' and the probe's agents), counted in one step of Redis so that
// an announcement or an end between two reads does not miscount; -1 when Redis did not answer.
std::int64_t Online(redis::Client& redis, const std::vector<std::string>& others) {
  const std::string now = std::to_string(absl::ToUnixSeconds(absl::Now()));
  static constexpr std::string_view kCount = R"(
    local n = redis.call('ZCOUNT', KEYS[1], ARGV[1], '+inf')
    for i = 2, #ARGV do
      local score = redis.call('ZSCORE', KEYS[1], ARGV[i])
      if score and tonumber(score) >= tonumber(ARGV[1]) then n = n - 1 end
    end
    return n)";
  std::vector<std::string_view> args = {"EVAL", kCount, "1", "s:ca", now};
  args.insert(args.end(), others.begin(), others.end());
  const absl::StatusOr<redis::Reply> online = redis.Do(std::span<const std::string_view>(args));
  return online.ok() && !online->is_error() ? online->integer() : -1;
}

// The process id Redis reports of itself, or -1.
pid_t RedisPid(redis::Client& redis) {
  const absl::StatusOr<redis::Reply> info = redis.Do({"INFO", "server"});
  if (!info.ok()) return -1;
  const std::string& text = info->text();
  const size_t at = text.find("process_id:");
  if (at == std::string::npos) return -1;
  int pid = -1;
  const size_t end = text.find_first_of("\r\n", at);
  if (!absl::SimpleAtoi(text.substr(at + 11, end - at - 11), &pid)) return -1;
  return pid;
}

// The server's processor time so far (user and system), in clock ticks.
std::int64_t CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold spaces, start past its ")".
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  std::int64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

template <typename T>
T Quantile(std::vector<T> v, double q) {
  if (v.empty()) return T{};
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

// What the sampler saw of one server process.
struct ServerFigures {
  std::int64_t idle_threads = 0, idle_rss_kib = 0;
  std::int64_t hwm_kib = 0, max_rss_kib = 0, max_maps = 0;
  // Over the whole run (from the first agent's opening to the fleet's end) and in the hold.
  std::int64_t max_threads_run = 0, max_threads_hold = 0;
  std::int64_t hold_ticks = 0;
  double hold_cpu_percent = 0;
};

struct OnlineSample {
  absl::Time at;
  std::int64_t online = 0;
};

constexpr absl::Duration kSampleEvery = absl::Milliseconds(250);

// The hostile loads' sizes.
constexpr int kNonReadingTunnels = 600;
constexpr int kNonReadingRequests = 16000;
constexpr int kMetricStreams = 100;
constexpr absl::Duration kMetricsStoreDelay = absl::Seconds(2);
constexpr int kFloodingTunnels = 64;
constexpr int kSlowMetricsUsers = 20;
constexpr absl::Duration kManyUsersStoreDelay = absl::Seconds(30);
constexpr int kResettingTunnels = 1000;
constexpr absl::Duration kResetRound = absl::Seconds(8);
// After the moment the tunnels' first tick comes due: while a busy pool still holds the ticks.
constexpr absl::Duration kResetAfterDue = absl::Milliseconds(5);
constexpr char kProbeSource[] = "127.0.0.3";
constexpr int kGzipTunnels = 100;
constexpr size_t kGzipReplyBytes = size_t{3} << 20;

// Several loads as one: (e) is one load of metric streams per user.
class CombinedLoads : public bench::HostileLoad {
 public:
  explicit CombinedLoads(std::vector<std::unique_ptr<bench::HostileLoad>> loads)
      : loads_(std::move(loads)) {}
  bool Start(absl::Duration timeout) override {
    bool all = true;
    for (std::unique_ptr<bench::HostileLoad>& load : loads_) all = load->Start(timeout) && all;
    return all;
  }
  std::vector<std::string> Report() override {
    std::vector<std::string> lines;
    for (std::unique_ptr<bench::HostileLoad>& load : loads_) {
      std::vector<std::string> more = load->Report();
      lines.insert(lines.end(), more.begin(), more.end());
    }
    return lines;
  }

 private:
  std::vector<std::unique_ptr<bench::HostileLoad>> loads_;
};
// The address agent `i` connects from: kAgentsPerAddress agents share each address of
// 127.1.0.0/16 (all of 127.0.0.0/8 reaches the loopback), as a few agents share a site's
// address, so that each address holds the share of the server that a site of a real fleet
// holds. The hostile loads connect from 127.0.0.1, the probe of (f) from 127.0.0.3.
constexpr int kAgentsPerAddress = 4;
std::string AgentSource(int i) {
  const int n = 1 + (i / kAgentsPerAddress) % 65534;
  return "127.1." + std::to_string(n >> 8) + "." + std::to_string(n & 255);
}

// Redis is stopped this long into the hold, for this long.
constexpr absl::Duration kRedisPauseAfter = absl::Seconds(10);
constexpr absl::Duration kRedisPause = absl::Seconds(10);

int RunDriver(const Options& o, const std::string& self) {
  RaiseFileLimit();
  const absl::Duration period = absl::Seconds(o.heartbeat_secs - 1);
  if (o.hostile == 'd' &&
      absl::Seconds(o.hold_secs) < kRedisPauseAfter + kRedisPause + 3 * period) {
    std::fprintf(
        stderr, "--hostile d needs a hold of at least %lld s\n",
        static_cast<long long>(absl::ToInt64Seconds(kRedisPauseAfter + kRedisPause + 3 * period)));
    return 2;
  }
  // A Redis of the run's own, so that the online count is this fleet's only.
  const std::unique_ptr<redis::testing::TestRedisServer> own_redis =
      redis::testing::TestRedisServer::Start({});
  if (own_redis == nullptr) return 1;
  const std::string redis_url = "redis://127.0.0.1:" + std::to_string(own_redis->port());
  setenv("VORNAL_TEST_REDIS_URL", redis_url.c_str(), 1);

  agentgrpcserver::testing::ServiceFixture f(static_cast<std::uint8_t>(o.heartbeat_secs));
  f.SeedDefaultSubscription();
  const std::unique_ptr<mongo::MongoApiKeysDAO> keys = mongo::NewApiKeysDAO(*f.db);
  const auto new_key = [&](const std::string& user) -> std::optional<std::string> {
    model::ApiKey key;
    key.description = "fleet";
    key.created_by_user_id = user;
    if (!keys->Create(key).ok()) return std::nullopt;
    return key.key;
  };
  const std::string user = f.NewUser("fleet");
  const std::optional<std::string> key = new_key(user);
  // The hostile clients are another user's, with an API key of their own.
  const std::string hostile_user = f.NewUser("hostile");
  const std::optional<std::string> hostile_key = new_key(hostile_user);
  if (!key.has_value() || !hostile_key.has_value()) return 1;
  // (e): the users of the metric streams, each with a key and a device of its own.
  std::vector<std::pair<std::string, std::string>> stream_users;  // key, device id
  for (int u = 0; o.hostile == 'e' && u < kSlowMetricsUsers; ++u) {
    const std::string stream_user = f.NewUser("streams" + std::to_string(u));
    const std::optional<std::string> stream_key = new_key(stream_user);
    if (!stream_key.has_value()) return 1;
    stream_users.emplace_back(*stream_key, f.NewDevice(stream_user, {}).id);
  }

  std::fprintf(stderr, "setting up %d devices\n", o.agents);
  std::vector<model::Device> devices(o.agents);
  // The hostile tunnels' agents: one each for (a), (f) and (g), one for all of (c).
  const int hostile_devices = o.hostile == 'a'   ? kNonReadingTunnels
                              : o.hostile == 'c' ? 1
                              : o.hostile == 'f' ? kResettingTunnels
                              : o.hostile == 'g' ? kGzipTunnels
                                                 : 0;
  std::vector<std::string> hostile_agents(hostile_devices);
  std::atomic<int> next_device = 0;
  std::atomic<bool> setup_failed = false;
  std::vector<std::thread> setup;
  for (int t = 0; t < 8; ++t) {
    setup.emplace_back([&] {
      for (int i = next_device++; i < o.agents + hostile_devices; i = next_device++) {
        if (i >= o.agents) {
          hostile_agents[i - o.agents] =
              f.NewDevice(hostile_user, {}, mongo::NewRecordID()).agent_id;
          continue;
        }
        model::Device device = f.NewDevice(user, {}, mongo::NewRecordID());
        const agentreconfig::ReconfigureResult made = f.reconfigurer->ReconfigureDevice(device);
        if (!made.status.ok() || !made.device.has_value()) setup_failed = true;
        if (made.device.has_value()) devices[i] = *made.device;
      }
    });
  }
  for (std::thread& t : setup) t.join();
  if (setup_failed) {
    std::fprintf(stderr, "setting up the devices failed\n");
    return 1;
  }
  // (f): the probe's agent, a device of the fleet's user outside the fleet.
  const std::string probe_agent =
      o.hostile == 'f' ? f.NewDevice(user, {}, mongo::NewRecordID()).agent_id : "";
  // The agents online that are not the fleet's.
  std::vector<std::string> other_agents = hostile_agents;
  if (!probe_agent.empty()) other_agents.push_back(probe_agent);

  // REDIS_POOL_SIZE: the server's Redis connections (the URL's pool_size; default: its own).
  std::string server_redis_url = redis_url;
  if (const char* pool = std::getenv("REDIS_POOL_SIZE"); pool != nullptr && *pool != '\0') {
    server_redis_url += std::string("?pool_size=") + pool;
  }
  std::map<std::string, std::string> api_env = {{"MONGO_URL", f.mongo_url},
                                                {"REDIS_URL", server_redis_url}};
  // (b): the test victoria-metrics behind a proxy that holds each answer, as a slow store.
  std::unique_ptr<testing::DelayingProxy> slow_store;
  std::vector<std::string> api_args = {"--device-online-heartbeat-secs",
                                       std::to_string(o.heartbeat_secs)};
  if (o.hostile == 'b' || o.hostile == 'e') {
    const std::string& victoria = testing::VictoriaUrl();
    slow_store = std::make_unique<testing::DelayingProxy>(
        std::stoi(victoria.substr(victoria.rfind(':') + 1)),
        o.hostile == 'b' ? kMetricsStoreDelay : kManyUsersStoreDelay);
    api_args.push_back("--metrics-store-url");
    api_args.push_back("victoriametrics://127.0.0.1:" + std::to_string(slow_store->port()));
  }
  // The heap profiler of the server's allocator (tcmalloc), for where its memory goes; under a
  // name of its own, so that this process and the simulators do not profile themselves.
  if (const char* profile = std::getenv("SERVER_HEAPPROFILE"); profile != nullptr) {
    api_env["HEAPPROFILE"] = profile;
  }
  // Every agent runs two streams, beside the places' reserve (an eighth); past 10,000 agents
  // the default cap of running handlers is too low, as an operator of such a fleet would find.
  const int max_handlers = std::min(65535, std::max(24000, 2 * o.agents * 8 / 7 + 2000));
  // The servers share the stores, as the processes of one deployment do.
  std::vector<std::unique_ptr<app::ApiProcess>> servers;
  std::vector<std::string> addresses;
  for (int p = 0; p < o.servers; ++p) {
    std::vector<std::string> args = api_args;
    args.push_back("--max-handlers");
    args.push_back(std::to_string(max_handlers));
    // Further options of the servers, as an operator would set them (SERVER_ARGS, words
    // separated by spaces), for example a budget of held memory sized to the fleet.
    if (const char* extra = std::getenv("SERVER_ARGS"); extra != nullptr) {
      for (absl::string_view word : absl::StrSplit(extra, ' ', absl::SkipEmpty())) {
        args.emplace_back(word);
      }
    }
    servers.push_back(std::make_unique<app::ApiProcess>(args, api_env));
    // (e)'s store holds the start-up's look at it as long as every other answer, past one wait.
    const bool started = servers.back()->WaitUntilStarted() ||
                         (o.hostile == 'e' && servers.back()->WaitUntilStarted());
    if (!started) {
      std::fprintf(stderr, "vornal-api did not start:\n%s\n", servers.back()->Stderr().c_str());
      return 1;
    }
    addresses.push_back("127.0.0.1:" + std::to_string(servers.back()->ListeningPort()));
  }
  // The servers' logs are read all along: a full pipe would block every thread that logs.
  std::atomic<bool> draining = true;
  // Their error and warning lines go to this program's standard error as they come.
  std::thread drain([&servers, &draining] {
    std::vector<size_t> read(servers.size(), 0);
    // A hostile load makes a server log a line a call: past the first lines of each, only
    // their count.
    constexpr int kShownLines = 30;
    std::vector<int> shown(servers.size(), 0), more(servers.size(), 0);
    while (draining.load()) {
      for (size_t p = 0; p < servers.size(); ++p) {
        app::ApiProcess& api = *servers[p];
        if (!api.ReadFor(absl::Milliseconds(100 / servers.size()))) {
          absl::SleepFor(absl::Milliseconds(10));
        }
        const std::vector<std::string>& lines = api.Lines();
        for (; read[p] < lines.size(); ++read[p]) {
          if (lines[read[p]].find("level=error") != std::string::npos ||
              lines[read[p]].find("level=warning") != std::string::npos) {
            if (shown[p]++ < kShownLines) {
              std::fprintf(stderr, "server %zu: %s\n", p, lines[read[p]].c_str());
            } else {
              ++more[p];
            }
          }
        }
      }
    }
    for (size_t p = 0; p < servers.size(); ++p) {
      if (more[p] > 0) {
        std::fprintf(stderr, "server %zu: %d more error and warning lines\n", p, more[p]);
      }
    }
  });
  const auto stop_draining = [&draining, &drain] {
    draining = false;
    if (drain.joinable()) drain.join();
  };
  const auto stop_draining_on_return = absl::MakeCleanup(stop_draining);

  std::vector<ServerFigures> figures(servers.size());
  for (size_t p = 0; p < servers.size(); ++p) {
    const Status idle = StatusOf(servers[p]->pid());
    figures[p].idle_threads = idle.threads;
    figures[p].idle_rss_kib = idle.rss_kib;
    std::fprintf(stderr, "server %zu idle: %lld threads, %.1f MiB\n", p,
                 static_cast<long long>(idle.threads), idle.rss_kib / 1024.0);
  }
  // The servers' status four times a second from here to the fleet's end, and the agents
  // online as often (in a thread of their own: a Redis that does not answer must not stop the
  // servers' sampling).
  std::atomic<bool> sampling = true, holding = false;
  // SERVER_STACKS_ABOVE=N: the first time a server holds more than N threads, gdb writes every
  // thread's stack to SERVER_STACKS_FILE (default bench/out/stacks.<pid>.txt in the source
  // tree), to see what they
  // wait for. gdb stops the server for a moment: the figures after it are disturbed.
  const char* stacks_above = std::getenv("SERVER_STACKS_ABOVE");
  const std::int64_t stacks_threshold =
      stacks_above == nullptr ? std::numeric_limits<std::int64_t>::max() : std::atoll(stacks_above);
  std::vector<bool> stacks_taken(servers.size(), false);
  std::vector<std::thread> stack_takers;
  const auto take_stacks = [&](size_t p, std::int64_t threads) {
    stacks_taken[p] = true;
    const pid_t pid = servers[p]->pid();
    const char* file = std::getenv("SERVER_STACKS_FILE");
    const char* source = std::getenv("VORNAL_SOURCE_DIR");
    const std::string out = file != nullptr
                                ? std::string(file) + "." + std::to_string(p)
                                : std::string(source != nullptr ? source : ".") +
                                      "/bench/out/stacks." + std::to_string(pid) + ".txt";
    std::fprintf(stderr, "server %zu holds %lld threads: stacks to %s\n", p,
                 static_cast<long long>(threads), out.c_str());
    stack_takers.emplace_back([pid, out] {
      const std::string command = "mkdir -p \"$(dirname '" + out + "')\" && timeout 120 gdb -p " +
                                  std::to_string(pid) + " -batch -ex 'thread apply all bt 30' > " +
                                  out + " 2>&1";
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "gdb failed\n");
    });
  };
  std::thread sampler([&] {
    for (int round = 0; sampling.load(); ++round) {
      const bool hold = holding.load();
      for (size_t p = 0; p < servers.size(); ++p) {
        const Status s = StatusOf(servers[p]->pid());
        ServerFigures& fig = figures[p];
        fig.hwm_kib = std::max(fig.hwm_kib, s.hwm_kib);
        fig.max_rss_kib = std::max(fig.max_rss_kib, s.rss_kib);
        fig.max_threads_run = std::max(fig.max_threads_run, s.threads);
        if (s.threads > stacks_threshold && !stacks_taken[p]) take_stacks(p, s.threads);
        if (hold) fig.max_threads_hold = std::max(fig.max_threads_hold, s.threads);
        if (round % 4 == 0) fig.max_maps = std::max(fig.max_maps, MappingsOf(servers[p]->pid()));
      }
      absl::SleepFor(kSampleEvery);
    }
  });
  std::vector<OnlineSample> online_samples;  // the hold's, owned by online_sampler until joined
  std::thread online_sampler([&] {
    while (sampling.load()) {
      if (holding.load()) {
        const std::int64_t online = Online(*f.redis, other_agents);
        online_samples.push_back({absl::Now(), online});
      }
      absl::SleepFor(kSampleEvery);
    }
  });
  const auto stop_sampling = [&] {
    sampling = false;
    if (sampler.joinable()) sampler.join();
    if (online_sampler.joinable()) online_sampler.join();
    for (std::thread& t : stack_takers) t.join();
    stack_takers.clear();
  };
  const auto stop_sampling_on_return = absl::MakeCleanup(stop_sampling);

  // The agents are spread over the servers a simulator each in turn.
  const int sims = std::max(o.sims, o.servers);
  std::vector<Sim> simulators;
  for (int s = 0; s < sims; ++s) {
    const std::string ids =
        "/tmp/agent_fleet_" + std::to_string(getpid()) + "_" + std::to_string(s) + ".ids";
    std::ofstream out(ids);
    for (int i = s; i < o.agents; i += sims) {
      out << devices[i].agent_id << " " << AgentSource(i) << "\n";
    }
    out.close();
    simulators.push_back(Spawn(
        self,
        {"--sim", "--address", addresses[s % o.servers], "--key", *key, "--ids", ids,
         "--heartbeat-secs", std::to_string(o.heartbeat_secs), "--ramp", std::to_string(o.ramp)}));
  }
  const auto ramp_start = std::chrono::steady_clock::now();
  for (Sim& sim : simulators) {
    if (ReadLine(sim.from) != "ready") {
      std::fprintf(stderr, "a simulator failed to bring its agents up\n");
      return 1;
    }
  }
  std::fprintf(stderr, "%d agents announced on %d server(s) in %.1f s; holding %d s\n", o.agents,
               o.servers,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - ramp_start).count(),
               o.hold_secs);

  // The hostile load, beside the fleet on the first server, from here to the hold's end.
  const int hostile_port = servers[0]->ListeningPort();
  std::unique_ptr<bench::HostileLoad> hostile;
  if (o.hostile == 'a') {
    hostile = bench::NewNonReadingTunnels(hostile_port, *hostile_key, hostile_agents,
                                          kNonReadingRequests);
  } else if (o.hostile == 'b') {
    hostile = bench::NewMetricStreams(
        hostile_port, *hostile_key, "/v1/metricsQueryStream?query=up&duration=1s", kMetricStreams);
  } else if (o.hostile == 'c') {
    hostile =
        bench::NewFloodingTunnels(hostile_port, *hostile_key, hostile_agents[0], kFloodingTunnels);
  } else if (o.hostile == 'e') {
    std::vector<std::unique_ptr<bench::HostileLoad>> loads;
    for (const auto& [stream_key, device_id] : stream_users) {
      loads.push_back(bench::NewMetricStreams(
          hostile_port, stream_key, "/v1/devices/" + device_id + "/metricsStream?duration=1s",
          kMetricStreams));
    }
    hostile = std::make_unique<CombinedLoads>(std::move(loads));
  } else if (o.hostile == 'f') {
    hostile = bench::NewResettingTunnels(
        hostile_port, *hostile_key, hostile_agents, period, kResetAfterDue, kResetRound,
        {.source_address = kProbeSource, .api_key = *key, .agent_id = probe_agent});
  } else if (o.hostile == 'g') {
    hostile =
        bench::NewGzipReplyTunnels(hostile_port, *hostile_key, hostile_agents, kGzipReplyBytes);
  }
  if (hostile != nullptr) {
    const auto hostile_start = std::chrono::steady_clock::now();
    const bool opened = hostile->Start(absl::Minutes(2));
    std::fprintf(
        stderr, "hostile load (%c) %s in %.1f s\n", o.hostile, opened ? "opened" : "NOT all opened",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - hostile_start).count());
  }
  // One period for the marks of the last agents to be renewed.
  absl::SleepFor(absl::Seconds(o.heartbeat_secs));
  for (Sim& sim : simulators) {
    std::fputs("hold\n", sim.to);
    std::fflush(sim.to);
  }

  // Reconfigurations and requests run beside the sampling, spread over the hold.
  const int changes = std::max(1, o.agents / 100);
  const int requests = 200;
  // A change: its configuration, when the reconfiguration began and when it returned (its
  // event published).
  struct Change {
    std::string config;
    Clock::time_point at, published;
  };
  std::map<std::string, Change> changed;  // by agent
  int change_failures = 0;
  std::vector<double> round_trips_ms;
  int request_failures = 0;
  std::thread load([&] {
    std::mt19937 random(12345);
    std::vector<size_t> order(devices.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    const absl::Duration spacing =
        absl::Seconds(o.hold_secs) * 0.8 / static_cast<double>(changes + requests);
    int done_changes = 0, done_requests = 0;
    // The round trips alone take longer than the hold; a server too slow to answer within
    // the hold and two minutes sees fewer of them.
    const absl::Time until = absl::Now() + absl::Seconds(o.hold_secs) + absl::Minutes(2);
    while ((done_changes < changes || done_requests < requests) && absl::Now() < until) {
      if (done_changes < changes && done_changes * requests <= done_requests * changes) {
        model::Device device = f.Stored(devices[order[done_changes]].id);
        device.ident_scheme = device.ident_scheme == "Blinking" ? "Lit" : "Blinking";
        if (f.cached_devices->UpdateFields(device, {"identScheme"}).ok()) {
          const Clock::time_point at = Clock::now();
          const agentreconfig::ReconfigureResult r =
              f.reconfigurer->ReconfigureDeviceByID(device.id);
          if (r.status.ok() && r.config.has_value()) {
            changed[device.agent_id] = {r.config->id, at, Clock::now()};
          } else {
            ++change_failures;
          }
        } else {
          ++change_failures;
        }
        ++done_changes;
      } else {
        const model::Device& device = devices[random() % devices.size()];
        agent::v1::TunnelServerToAgent request;
        request.mutable_i2c_find_busses_request();
        agent::v1::TunnelAgentToServer reply;
        const auto started = std::chrono::steady_clock::now();
        const absl::Status status = f.service->TunnelSendRecv(device.agent_id, request, reply);
        round_trips_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count());
        if (!status.ok() || !reply.has_i2c_find_busses_response()) ++request_failures;
        ++done_requests;
      }
      absl::SleepFor(spacing);
    }
  });

  const absl::Time hold_start = absl::Now();
  for (size_t p = 0; p < servers.size(); ++p) figures[p].hold_ticks = CpuTicks(servers[p]->pid());
  holding = true;
  // (d): Redis stopped part-way through the hold, and continued.
  const pid_t redis_pid = o.hostile == 'd' ? RedisPid(*f.redis) : -1;
  if (o.hostile == 'd' && redis_pid <= 0) {
    std::fprintf(stderr, "Redis did not say its process id\n");
    return 1;
  }
  std::optional<absl::Time> paused_at, resumed_at;
  const auto resume_redis = absl::MakeCleanup([&] {
    if (paused_at.has_value() && !resumed_at.has_value()) kill(redis_pid, SIGCONT);
  });
  const absl::Time hold_end = hold_start + absl::Seconds(o.hold_secs);
  while (absl::Now() < hold_end) {
    if (o.hostile == 'd' && !paused_at.has_value() &&
        absl::Now() >= hold_start + kRedisPauseAfter) {
      kill(redis_pid, SIGSTOP);
      paused_at = absl::Now();
      std::fprintf(stderr, "Redis stopped\n");
    }
    if (paused_at.has_value() && !resumed_at.has_value() &&
        absl::Now() >= *paused_at + kRedisPause) {
      kill(redis_pid, SIGCONT);
      resumed_at = absl::Now();
      std::fprintf(stderr, "Redis continued\n");
    }
    absl::SleepFor(absl::Milliseconds(50));
  }
  // The hold lasts until the last change and request are done.
  load.join();
  holding = false;
  const double held_secs = absl::ToDoubleSeconds(absl::Now() - hold_start);
  for (size_t p = 0; p < servers.size(); ++p) {
    figures[p].hold_cpu_percent =
        100.0 * static_cast<double>(CpuTicks(servers[p]->pid()) - figures[p].hold_ticks) /
        static_cast<double>(::sysconf(_SC_CLK_TCK)) /
        absl::ToDoubleSeconds(absl::Now() - hold_start);
  }
  absl::SleepFor(absl::Seconds(2));  // the last changes reach their streams
  std::vector<std::string> hostile_report;
  if (hostile != nullptr) {
    hostile_report = hostile->Report();
    hostile.reset();
  }
  if (slow_store != nullptr) {
    const int held_secs = static_cast<int>(
        absl::ToInt64Seconds(o.hostile == 'b' ? kMetricsStoreDelay : kManyUsersStoreDelay));
    hostile_report.push_back("slow metrics store: answers held " + std::to_string(held_secs) +
                             " s, at most " + std::to_string(slow_store->most_awaited()) +
                             " awaited at once");
  }

  std::vector<std::int64_t> lateness_us;
  std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>> events, configs;
  int ended = 0, reopened = 0, reopened_tunnels = 0;
  std::map<std::string, int> end_reasons;
  for (Sim& sim : simulators) {
    std::fputs("stop\n", sim.to);
    std::fflush(sim.to);
    for (std::string line = ReadLine(sim.from); !line.empty(); line = ReadLine(sim.from)) {
      const std::vector<std::string> parts = absl::StrSplit(line, ' ');
      if (parts[0] == "L" && parts.size() == 2) {
        lateness_us.push_back(std::stoll(parts[1]));
      } else if ((parts[0] == "E" || parts[0] == "C") && parts.size() == 4) {
        (parts[0] == "E" ? events : configs)[parts[1]].emplace_back(parts[2], std::stoll(parts[3]));
      } else if (parts[0] == "R" && parts.size() == 2) {
        reopened += std::stoi(parts[1]);
      } else if (parts[0] == "T" && parts.size() == 2) {
        reopened_tunnels += std::stoi(parts[1]);
      } else if (parts[0] == "Y" && parts.size() >= 3) {
        end_reasons[line.substr(line.find(' ', 2) + 1)] += std::stoi(parts[1]);
      } else if (parts[0] == "X" && parts.size() == 2) {
        ended += std::stoi(parts[1]);
        break;
      }
    }
    waitpid(sim.pid, nullptr, 0);
  }
  stop_sampling();

  std::vector<double> event_ms, config_ms;
  // The event's time split in two: the reconfiguration in this process (the stores' round
  // trips, up to the publication), and from the publication to the agent.
  std::vector<double> reconfigure_ms, relay_ms;
  int undelivered = 0;
  // (d): the changes begun before Redis's return and not yet delivered when it stopped, and how
  // long after the return each reached its agent (event and configuration both).
  int pending_at_return = 0, pending_undelivered = 0;
  double pending_latest_ms = 0;
  for (const auto& [agent, change] : changed) {
    // When the change's configuration arrived (system-clock nanoseconds), or kNever.
    constexpr std::int64_t kNever = -1;
    const auto find = [&change](const std::vector<std::pair<std::string, std::int64_t>>& seen) {
      for (const auto& [config, ns] : seen) {
        if (config == change.config) return ns;
      }
      return kNever;
    };
    const std::int64_t e = events.count(agent) ? find(events[agent]) : kNever;
    const std::int64_t c = configs.count(agent) ? find(configs[agent]) : kNever;
    const double reconfigured =
        std::chrono::duration<double, std::milli>(change.published - change.at).count();
    const auto since_change = [&change](std::int64_t ns) {
      return double(ns - Nanos(change.at)) / 1e6;
    };
    reconfigure_ms.push_back(reconfigured);
    if (e != kNever) relay_ms.push_back(since_change(e) - reconfigured);
    if (e != kNever) event_ms.push_back(since_change(e));
    if (c != kNever) config_ms.push_back(since_change(c));
    const bool delivered = e != kNever && c != kNever;
    if (!delivered) ++undelivered;
    if (paused_at.has_value() && resumed_at.has_value()) {
      const std::int64_t paused_ns = absl::ToUnixNanos(*paused_at);
      const std::int64_t resumed_ns = absl::ToUnixNanos(*resumed_at);
      const bool begun_before_return = Nanos(change.at) < resumed_ns;
      const bool delivered_before_pause = delivered && e < paused_ns && c < paused_ns;
      if (begun_before_return && !delivered_before_pause) {
        ++pending_at_return;
        if (!delivered) {
          ++pending_undelivered;
        } else {
          pending_latest_ms =
              std::max(pending_latest_ms, double(std::max(e, c) - resumed_ns) / 1e6);
        }
      }
    }
  }

  // Over the samples Redis answered; those it did not are counted apart.
  std::int64_t min_online = o.agents;
  int unanswered = 0;
  for (const OnlineSample& s : online_samples) {
    if (s.online < 0) {
      ++unanswered;
    } else {
      min_online = std::min(min_online, s.online);
    }
  }
  std::int64_t max_late = 0;
  for (std::int64_t l : lateness_us) max_late = std::max(max_late, l);
  const double period_us = (o.heartbeat_secs - 1) * 1e6;
  std::int64_t max_threads = 0, max_threads_run = 0;
  std::printf(
      "agents %d on %d server(s), heartbeat %d s, hold %d s (%.0f s to the last request), "
      "hostile %c, %zu online samples\n",
      o.agents, o.servers, o.heartbeat_secs, o.hold_secs, held_secs, o.hostile ? o.hostile : '-',
      online_samples.size());
  for (size_t p = 0; p < servers.size(); ++p) {
    const ServerFigures& fig = figures[p];
    max_threads = std::max(max_threads, fig.max_threads_hold);
    max_threads_run = std::max(max_threads_run, fig.max_threads_run);
    std::printf(
        "server %zu: threads max %lld in the hold, %lld over the run (idle %lld); VmHWM %.1f MiB, "
        "VmRSS max %.1f MiB; mappings max %lld; CPU in the hold %.0f %%\n",
        p, static_cast<long long>(fig.max_threads_hold),
        static_cast<long long>(fig.max_threads_run), static_cast<long long>(fig.idle_threads),
        fig.hwm_kib / 1024.0, fig.max_rss_kib / 1024.0, static_cast<long long>(fig.max_maps),
        fig.hold_cpu_percent);
  }
  std::printf("threads max %lld in the hold, %lld over the run (smoke limit %d)\n",
              static_cast<long long>(max_threads), static_cast<long long>(max_threads_run),
              MaxSmokeThreads());
  std::printf("online min %lld of %d; %d samples Redis did not answer in time\n",
              static_cast<long long>(min_online), o.agents, unanswered);
  for (const std::string& line : hostile_report) std::printf("%s\n", line.c_str());
  if (paused_at.has_value() && resumed_at.has_value()) {
    // The first sample after Redis's return from which every agent stays online.
    std::optional<absl::Time> all_online;
    // After two heartbeat periods (the server's setting, a second longer than the ping
    // period): the fewest online in a sample, and how many such samples fell short.
    const absl::Duration heartbeat = absl::Seconds(o.heartbeat_secs);
    std::int64_t fewest_later = o.agents;
    int short_later = 0;
    for (const OnlineSample& s : online_samples) {
      if (s.at < *resumed_at) continue;
      if (s.at >= *resumed_at + 2 * heartbeat && s.online < o.agents) {
        fewest_later = std::min(fewest_later, s.online);
        ++short_later;
      }
      if (s.online == o.agents) {
        if (!all_online.has_value()) all_online = s.at;
      } else {
        all_online.reset();
      }
    }
    const double two_periods_ms = 2 * absl::ToDoubleMilliseconds(heartbeat);
    std::printf(
        "Redis stopped %.1f s; every agent online again %s after its return",
        absl::ToDoubleSeconds(*resumed_at - *paused_at),
        all_online.has_value()
            ? (std::to_string(absl::ToInt64Milliseconds(*all_online - *resumed_at)) + " ms").c_str()
            : "NEVER");
    std::printf(" (two heartbeat periods: %.0f ms); from then on, %d samples short, fewest %lld\n",
                two_periods_ms, short_later, static_cast<long long>(fewest_later));
    std::printf(
        "  changes pending at the return %d: the last delivered %.0f ms after it, undelivered %d; "
        "reconfigurations that failed %d\n",
        pending_at_return, pending_latest_ms, pending_undelivered, change_failures);
  }
  std::printf("ping lateness: %zu intervals, p99 %.1f ms (%.2f%% of P), max %.1f ms\n",
              lateness_us.size(), Quantile(lateness_us, 0.99) / 1e3,
              100.0 * static_cast<double>(Quantile(lateness_us, 0.99)) / period_us, max_late / 1e3);
  std::printf(
      "changes %zu of %d: event p99 %.1f ms, config p99 %.1f ms, undelivered %d, failed %d\n",
      changed.size(), changes, Quantile(event_ms, 0.99), Quantile(config_ms, 0.99), undelivered,
      change_failures);
  std::printf(
      "  events: reconfiguration p50 %.1f ms p99 %.1f ms; publication to agent p50 %.1f ms "
      "p99 %.1f ms\n",
      Quantile(reconfigure_ms, 0.5), Quantile(reconfigure_ms, 0.99), Quantile(relay_ms, 0.5),
      Quantile(relay_ms, 0.99));
  std::printf("requests %zu of %d: median %.1f ms (%.2f x 200 ms), p99 %.1f ms, failures %d\n",
              round_trips_ms.size(), requests, Quantile(round_trips_ms, 0.5),
              Quantile(round_trips_ms, 0.5) / 200.0, Quantile(round_trips_ms, 0.99),
              request_failures);
  std::printf(
      "calls ended early %d (each opened again within a second); configuration streams "
      "reopened during the ramp %d; tunnels refused during the ramp and reopened %d\n",
      ended, reopened, reopened_tunnels);
  // The figures the fleet's targets are stated in, on one line.
  std::int64_t max_hwm_kib = 0;
  for (const ServerFigures& fig : figures) max_hwm_kib = std::max(max_hwm_kib, fig.hwm_kib);
  const double floor_ms = absl::ToDoubleMilliseconds(agentgrpcserver::kTunnelReplyPollPeriod);
  std::printf(
      "summary (hostile %c): online min %lld of %d%s, %d samples unanswered; ping p99 %.2f%% of "
      "the "
      "period; change events p99 %.1f ms; TunnelSendRecv median %.2f x its %.0f ms floor; "
      "threads max %lld; VmHWM %.1f MiB\n",
      o.hostile ? o.hostile : '-', static_cast<long long>(min_online), o.agents,
      min_online == o.agents ? " (all)" : " (NOT all)", unanswered,
      100.0 * static_cast<double>(Quantile(lateness_us, 0.99)) / period_us,
      Quantile(event_ms, 0.99), Quantile(round_trips_ms, 0.5) / floor_ms, floor_ms,
      static_cast<long long>(max_threads), max_hwm_kib / 1024.0);
  for (const auto& [reason, n] : end_reasons) std::printf("  %d ended: %s\n", n, reason.c_str());
  stop_draining();
  // What the servers complained of: their error and warning lines counted by message.
  for (size_t p = 0; p < servers.size(); ++p) {
    std::map<std::string, int> said;
    for (const std::string& line : servers[p]->Lines()) {
      if (line.find("level=error") == std::string::npos &&
          line.find("level=warning") == std::string::npos) {
        continue;
      }
      const size_t msg = line.find("msg=\"");
      const size_t end = msg == std::string::npos ? msg : line.find('"', msg + 5);
      ++said[msg == std::string::npos || end == std::string::npos
                 ? line
                 : line.substr(msg + 5, end - msg - 5)];
    }
    for (const auto& [message, n] : said) {
      std::printf("server %zu said %d times: %s\n", p, n, message.c_str());
    }
  }
  std::fflush(stdout);

  if (!o.check) return 0;
  bool ok = true;
  const auto expect = [&ok](bool condition, const char* what) {
    if (!condition) {
      std::printf("MISSED: %s\n", what);
      ok = false;
    }
  };
  expect(min_online == o.agents && unanswered == 0, "all agents online in every sample");
  expect(max_late < 1000000, "maximum ping lateness under 1 s");
  expect(!lateness_us.empty(), "ping intervals recorded");
  expect(max_threads <= MaxSmokeThreads(), "threads at most MaxSmokeThreads()");
  expect(undelivered == 0 && !changed.empty(), "every change delivered");
  expect(request_failures == 0, "every request answered");
  expect(ended == 0, "no call ended");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace vornal

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const vornal::Options options = vornal::Parse(argc, argv);
  if (options.sim) return vornal::RunSim(options);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return vornal::RunDriver(options, self);
}
