// A fleet of simulated agents against one vornal-api process on the development services.
//
//   agent_fleet --agents N --hold-secs S [--heartbeat-secs H] [--sims K] [--ramp R] [--check]
//               [--hostile slow-metrics|redfish-flood]
//
// Set-up (not measured): a Redis of its own, a database on the MongoDB development server, one
// user with an API key, N devices with agent ids and stored configurations, and RLIMIT_NOFILE
// raised. Then vornal-api starts and K simulator processes (this program with --sim) bring up
// N/K agents each: one connection per agent carrying GetConfigStream and Tunnel, announced,
// answering pings, the Redfish requests and the I2C bus request. Once all are announced the
// hold begins:
//   - every second: the server's VmRSS, VmHWM, threads and mappings, and the agents online
//     (ZCOUNT s:ca <now> +inf);
//   - 1% of the devices reconfigured from this process (a field changed in the store, then
//     ReconfigureDeviceByID), timing the change event on each tunnel (also split into the
//     reconfiguration here and the delivery from its publication) and the new configuration
//     on each stream;
//   - 200 TunnelSendRecv calls (i2c_find_busses_request) to random agents from this process,
//     timing each round trip;
//   - from the simulators: each agent's intervals between pings.
// With --hostile, a hostile load (hostile.h) runs beside the fleet during the hold.
// Prints the figures; with --check exits 1 when a target of the smoke run is missed (all
// agents online in every sample, maximum ping lateness under 1 s, threads at most
// kMaxSmokeThreads, every change delivered).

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
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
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
#include "tests/agent_simulator/fleet.h"

namespace vornal {
namespace {

using Clock = std::chrono::system_clock;

// The server's threads at most, whatever the number of agents: the streams park on fibers
// between their events, so threads are the I/O threads, the bounded pool of the streams'
// events and the request tasks of the moment (the ramp's unary calls), not a thread a stream.
// The smoke run holds about 85 on 8 cores; the margin is for a loaded 2-core machine.
constexpr int kMaxSmokeThreads = 250;

struct Options {
  int agents = 300;
  int hold_secs = 30;
  int heartbeat_secs = 2;
  int sims = 1;
  // Agents each simulator has opening at once.
  int ramp = 200;
  bool check = false;
  bench::HostileMode hostile = bench::HostileMode::kNone;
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
    else if (arg == "--check")
      o.check = true;
    else if (arg == "--hostile") {
      const std::string mode = value();
      o.hostile = bench::ParseHostileMode(mode);
      if (o.hostile == bench::HostileMode::kNone) {
        std::fprintf(stderr, "unknown hostile mode %s\n", mode.c_str());
        std::exit(2);
      }
    } else if (arg == "--sim")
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
// Reads its agent ids from a file, brings them up, prints "ready" (or "failed"), starts
// measuring on "hold" from standard input and on "stop" prints its records and ends:
//   L <lateness us>          one per ping interval
//   E <agent> <config> <ns>  a change event's arrival
//   C <agent> <config> <ns>  a configuration's arrival on the stream
//   R <reopened>             configuration streams opened again during the ramp
//   X <ended>                agents whose call ended
int RunSim(const Options& o) {
  std::vector<std::string> ids;
  std::ifstream in(o.ids_file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  testing::agentsim::Fleet fleet({.address = o.address,
                                  .api_key = o.key,
                                  .agent_ids = ids,
                                  .heartbeat_secs = o.heartbeat_secs,
                                  .ramp = o.ramp});
  const bool up = fleet.Start(absl::Minutes(30));
  std::printf(up ? "ready\n" : "failed\n");
  std::fflush(stdout);
  for (std::string command; std::getline(std::cin, command);) {
    if (command == "hold") fleet.StartMeasuring();
    if (command == "stop") break;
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

struct Sample {
  std::int64_t rss_kib = 0, hwm_kib = 0, threads = 0, maps = 0, online = 0;
};

Sample SampleServer(pid_t pid, redis::Client& redis) {
  Sample s;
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
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) ++s.maps;
  const std::string now = std::to_string(absl::ToUnixSeconds(absl::Now()));
  const absl::StatusOr<redis::Reply> online = redis.Do({"ZCOUNT", "s:ca", now, "+inf"});
  s.online = online.ok() ? online->integer() : -1;
  return s;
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

int RunDriver(const Options& o, const std::string& self) {
  RaiseFileLimit();
  // A Redis of the run's own, so that the online count is this fleet's only.
  const std::unique_ptr<redis::testing::TestRedisServer> own_redis =
      redis::testing::TestRedisServer::Start({});
  if (own_redis == nullptr) return 1;
  const std::string redis_url = "redis://127.0.0.1:" + std::to_string(own_redis->port());
  setenv("VORNAL_TEST_REDIS_URL", redis_url.c_str(), 1);

  agentgrpcserver::testing::ServiceFixture f(static_cast<std::uint8_t>(o.heartbeat_secs));
  f.SeedDefaultSubscription();
  const std::string user = f.NewUser("fleet");
  const std::unique_ptr<mongo::MongoApiKeysDAO> keys = mongo::NewApiKeysDAO(*f.db);
  model::ApiKey key;
  key.description = "fleet";
  key.created_by_user_id = user;
  if (!keys->Create(key).ok()) return 1;

  std::fprintf(stderr, "setting up %d devices\n", o.agents);
  std::vector<model::Device> devices(o.agents);
  std::atomic<int> next_device = 0;
  std::atomic<bool> setup_failed = false;
  std::vector<std::thread> setup;
  for (int t = 0; t < 8; ++t) {
    setup.emplace_back([&] {
      for (int i = next_device++; i < o.agents; i = next_device++) {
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

  // REDIS_POOL_SIZE: the server's Redis connections (the URL's pool_size; default: its own).
  std::string server_redis_url = redis_url;
  if (const char* pool = std::getenv("REDIS_POOL_SIZE"); pool != nullptr && *pool != '\0') {
    server_redis_url += std::string("?pool_size=") + pool;
  }
  std::map<std::string, std::string> api_env = {{"MONGO_URL", f.mongo_url},
                                                {"REDIS_URL", server_redis_url}};
  // The heap profiler of the server's allocator (tcmalloc), for where its memory goes; under a
  // name of its own, so that this process and the simulators do not profile themselves.
  if (const char* profile = std::getenv("SERVER_HEAPPROFILE"); profile != nullptr) {
    api_env["HEAPPROFILE"] = profile;
  }
  // Every agent runs two streams; past 10,000 agents the default cap of running handlers is
  // too low, as an operator of such a fleet would find.
  const int max_handlers = std::min(65535, std::max(22000, 2 * o.agents + 2000));
  std::vector<std::string> api_args = {"--device-online-heartbeat-secs",
                                       std::to_string(o.heartbeat_secs), "--max-handlers",
                                       std::to_string(max_handlers)};
  const std::unique_ptr<bench::HostileLoad> hostile = bench::NewHostileLoad(o.hostile);
  // The hostile load's own device, apart from the fleet's.
  model::Device hostile_device;
  if (hostile != nullptr) {
    hostile_device = f.NewDevice(user, {}, mongo::NewRecordID());
    for (std::string& arg : hostile->ServerArgs()) api_args.push_back(std::move(arg));
  }
  app::ApiProcess api(api_args, api_env);
  if (!api.WaitUntilStarted()) {
    std::fprintf(stderr, "vornal-api did not start:\n%s\n", api.Stderr().c_str());
    return 1;
  }
  const std::string address = "127.0.0.1:" + std::to_string(api.ListeningPort());
  // The server's log is read all along: a full pipe would block every thread that logs.
  std::atomic<bool> draining = true;
  // Its error and warning lines go to this program's standard error as they come.
  std::thread drain([&api, &draining] {
    size_t shown = 0;
    while (draining.load()) {
      if (!api.ReadFor(absl::Milliseconds(100))) absl::SleepFor(absl::Milliseconds(10));
      const std::vector<std::string>& lines = api.Lines();
      for (; shown < lines.size(); ++shown) {
        if (lines[shown].find("level=error") != std::string::npos ||
            lines[shown].find("level=warning") != std::string::npos) {
          std::fprintf(stderr, "server: %s\n", lines[shown].c_str());
        }
      }
    }
  });
  const auto stop_draining = [&draining, &drain] {
    draining = false;
    if (drain.joinable()) drain.join();
  };
  const auto stop_draining_on_return = absl::MakeCleanup(stop_draining);
  const Sample idle = SampleServer(api.pid(), *f.redis);
  std::fprintf(stderr, "server idle: %lld threads, %.1f MiB\n",
               static_cast<long long>(idle.threads), idle.rss_kib / 1024.0);

  std::vector<Sim> sims;
  for (int s = 0; s < o.sims; ++s) {
    const std::string ids =
        "/tmp/agent_fleet_" + std::to_string(getpid()) + "_" + std::to_string(s) + ".ids";
    std::ofstream out(ids);
    for (int i = s; i < o.agents; i += o.sims) out << devices[i].agent_id << "\n";
    out.close();
    sims.push_back(Spawn(
        self, {"--sim", "--address", address, "--key", key.key, "--ids", ids, "--heartbeat-secs",
               std::to_string(o.heartbeat_secs), "--ramp", std::to_string(o.ramp)}));
  }
  const auto ramp_start = std::chrono::steady_clock::now();
  for (Sim& sim : sims) {
    if (ReadLine(sim.from) != "ready") {
      std::fprintf(stderr, "a simulator failed to bring its agents up\n");
      return 1;
    }
  }
  std::fprintf(stderr, "%d agents announced in %.1f s; holding %d s\n", o.agents,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - ramp_start).count(),
               o.hold_secs);
  // One period for the marks of the last agents to be renewed.
  absl::SleepFor(absl::Seconds(o.heartbeat_secs));
  for (Sim& sim : sims) {
    std::fputs("hold\n", sim.to);
    std::fflush(sim.to);
  }
  if (hostile != nullptr) hostile->Start(api.ListeningPort(), key.key, hostile_device.agent_id);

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
    while (done_changes < changes || done_requests < requests) {
      if (done_changes < changes && done_changes * requests <= done_requests * changes) {
        model::Device device = f.Stored(devices[order[done_changes]].id);
        device.ident_scheme = device.ident_scheme == "Blinking" ? "Lit" : "Blinking";
        if (f.cached_devices->UpdateFields(device, {"identScheme"}).ok()) {
          const Clock::time_point at = Clock::now();
          const agentreconfig::ReconfigureResult r =
              f.reconfigurer->ReconfigureDeviceByID(device.id);
          if (r.status.ok() && r.config.has_value()) {
            changed[device.agent_id] = {r.config->id, at, Clock::now()};
          }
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

  std::vector<Sample> samples;
  const absl::Time hold_start = absl::Now();
  const std::int64_t hold_ticks = CpuTicks(api.pid());
  const absl::Time hold_end = hold_start + absl::Seconds(o.hold_secs);
  while (absl::Now() < hold_end) {
    samples.push_back(SampleServer(api.pid(), *f.redis));
    absl::SleepFor(absl::Seconds(1));
  }
  const double hold_cpu_percent = 100.0 * static_cast<double>(CpuTicks(api.pid()) - hold_ticks) /
                                  static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                                  absl::ToDoubleSeconds(absl::Now() - hold_start);
  load.join();
  const std::string hostile_report = hostile == nullptr ? "" : hostile->Stop();
  absl::SleepFor(absl::Seconds(2));  // the last changes reach their streams

  std::vector<std::int64_t> lateness_us;
  std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>> events, configs;
  int ended = 0, reopened = 0;
  for (Sim& sim : sims) {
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
      } else if (parts[0] == "X" && parts.size() == 2) {
        ended += std::stoi(parts[1]);
        break;
      }
    }
    waitpid(sim.pid, nullptr, 0);
  }

  std::vector<double> event_ms, config_ms;
  // The event's time split in two: the reconfiguration in this process (the stores' round
  // trips, up to the publication), and from the publication to the agent.
  std::vector<double> reconfigure_ms, relay_ms;
  int undelivered = 0;
  for (const auto& [agent, change] : changed) {
    const auto find = [&change](const std::vector<std::pair<std::string, std::int64_t>>& seen)
        -> std::optional<double> {
      for (const auto& [config, ns] : seen) {
        if (config == change.config) return double(ns - Nanos(change.at)) / 1e6;
      }
      return std::nullopt;
    };
    const std::optional<double> e = events.count(agent) ? find(events[agent]) : std::nullopt;
    const std::optional<double> c = configs.count(agent) ? find(configs[agent]) : std::nullopt;
    const double reconfigured =
        std::chrono::duration<double, std::milli>(change.published - change.at).count();
    reconfigure_ms.push_back(reconfigured);
    if (e.has_value()) relay_ms.push_back(*e - reconfigured);
    if (e.has_value()) event_ms.push_back(*e);
    if (c.has_value()) config_ms.push_back(*c);
    if (!e.has_value() || !c.has_value()) ++undelivered;
  }

  std::int64_t hwm = 0, max_threads = 0, max_maps = 0, max_rss = 0, min_online = o.agents;
  for (const Sample& s : samples) {
    hwm = std::max(hwm, s.hwm_kib);
    max_rss = std::max(max_rss, s.rss_kib);
    max_threads = std::max(max_threads, s.threads);
    max_maps = std::max(max_maps, s.maps);
    min_online = std::min(min_online, s.online);
  }
  std::int64_t max_late = 0;
  for (std::int64_t l : lateness_us) max_late = std::max(max_late, l);
  const double period_us = (o.heartbeat_secs - 1) * 1e6;
  std::printf("agents %d, heartbeat %d s, hold %d s, %zu samples\n", o.agents, o.heartbeat_secs,
              o.hold_secs, samples.size());
  std::printf(
      "VmHWM %.1f MiB, VmRSS max %.1f MiB, threads max %lld (limit %d), mappings max %lld\n",
      hwm / 1024.0, max_rss / 1024.0, static_cast<long long>(max_threads), kMaxSmokeThreads,
      static_cast<long long>(max_maps));
  std::printf("online min %lld of %d; server CPU in the hold %.0f %%\n",
              static_cast<long long>(min_online), o.agents, hold_cpu_percent);
  std::printf("ping lateness: %zu intervals, p99 %.1f ms (%.2f%% of P), max %.1f ms\n",
              lateness_us.size(), Quantile(lateness_us, 0.99) / 1e3,
              100.0 * static_cast<double>(Quantile(lateness_us, 0.99)) / period_us, max_late / 1e3);
  std::printf("changes %zu: event p99 %.1f ms, config p99 %.1f ms, undelivered %d\n",
              changed.size(), Quantile(event_ms, 0.99), Quantile(config_ms, 0.99), undelivered);
  std::printf(
      "  events: reconfiguration p50 %.1f ms p99 %.1f ms; publication to agent p50 %.1f ms "
      "p99 %.1f ms\n",
      Quantile(reconfigure_ms, 0.5), Quantile(reconfigure_ms, 0.99), Quantile(relay_ms, 0.5),
      Quantile(relay_ms, 0.99));
  std::printf("requests %zu: median %.1f ms (%.2f x 200 ms), failures %d\n", round_trips_ms.size(),
              Quantile(round_trips_ms, 0.5), Quantile(round_trips_ms, 0.5) / 200.0,
              request_failures);
  std::printf("calls ended early %d; configuration streams reopened during the ramp %d\n", ended,
              reopened);
  if (!hostile_report.empty()) std::printf("%s\n", hostile_report.c_str());
  stop_draining();
  stop_draining();
  // What the server said about calls that ended: the first few of its error and warning lines.
  if (ended > 0) {
    std::istringstream log(api.Stderr());
    int shown = 0;
    for (std::string line; shown < 10 && std::getline(log, line);) {
      if (line.find("level=error") != std::string::npos ||
          line.find("level=warning") != std::string::npos) {
        std::printf("server: %s\n", line.c_str());
        ++shown;
      }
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
  expect(min_online == o.agents, "all agents online in every sample");
  expect(max_late < 1000000, "maximum ping lateness under 1 s");
  expect(!lateness_us.empty(), "ping intervals recorded");
  expect(max_threads <= kMaxSmokeThreads, "threads at most kMaxSmokeThreads");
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
