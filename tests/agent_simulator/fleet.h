#ifndef VORNAL_TESTS_AGENT_SIMULATOR_FLEET_H_
#define VORNAL_TESTS_AGENT_SIMULATOR_FLEET_H_

// Many simulated agents at once, each as a real agent runs: its own connection carrying its
// configuration stream and its tunnel, announced, answering pings, the two Redfish requests
// and the I2C bus request. Agents are brought up with a bounded ramp: at most `ramp` are
// opening (not yet asked for their Redfish reports) at any time.
//
//   Fleet fleet({.address = address, .api_key = key, .agent_ids = ids});
//   if (!fleet.Start(absl::Minutes(2))) ...;
//   fleet.StartMeasuring();   // ping intervals are recorded from here on
//   ...
//   FleetReport report = fleet.Report();
//
// Thread-safety: Start, StartMeasuring and Report are called by one thread; the library's
// threads deliver the agents' callbacks.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/time/time.h"
#include "tests/agent_simulator/tunnel_session.h"

namespace vornal::testing::agentsim {

class SimulatedAgent;
class SimulatedTunnel;
class ConfigStream;

struct FleetOptions {
  std::string address;
  std::string api_key;
  std::vector<std::string> agent_ids;
  // When not empty, agent_ids[i] connects from source_addresses[i] (SimulatedAgent), and an
  // agent whose connection ended connects anew.
  std::vector<std::string> source_addresses;
  // The heartbeat setting H of the server: pings are due every H - 1 seconds.
  int heartbeat_secs = 5;
  int ramp = 200;
};

// What one agent saw, with times on the system clock (comparable across processes).
struct FleetArrival {
  std::string agent_id;
  // The configuration named (change event) or received (stream).
  std::string config_id;
  std::chrono::system_clock::time_point at;
};

struct FleetReport {
  // Each interval between consecutive pings while measuring, minus the ping period.
  std::vector<std::chrono::microseconds> ping_lateness;
  std::vector<FleetArrival> change_events;
  std::vector<FleetArrival> configs;
  // Agents whose stream or tunnel ended (each reopening counts once more).
  int ended = 0;
  // The ended calls by how they ended ("tunnel" or "stream", the status code and message).
  std::map<std::string, int> end_reasons;
  // Configuration streams that ended before their first configuration and were opened again
  // while the fleet came up.
  int reopened = 0;
  // Tunnels that ended before their agent was announced (the server refused the stream while
  // the others opened) and were opened again while the fleet came up.
  int reopened_tunnels = 0;
};

class Fleet {
 public:
  explicit Fleet(FleetOptions options);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Opens every agent; true once all were asked for their Redfish reports and every
  // configuration stream has its first configuration within `timeout`. A stream that ended
  // before it, or a tunnel that ended before its agent was announced (the server too busy with
  // the other openings), is opened again, as an agent does.
  bool Start(absl::Duration timeout);
  void StartMeasuring();
  // Opens again, as an agent does, every stream and tunnel that ended (the ends are counted
  // in the report); answers how many agents had one to reopen. Called by the thread that
  // calls the others.
  int ReopenEnded();
  FleetReport Report();

 private:
  struct Member;

  // A tunnel for `m` (replacing an ended one), observed and announced.
  void OpenTunnel(Member* m);
  // Waits until `done` holds (called with mutex_ held) or the deadline passes, opening again
  // meanwhile, as an agent does, every tunnel that ended before its agent was announced.
  bool WaitWhileOpening(std::chrono::steady_clock::time_point deadline,
                        absl::FunctionRef<bool()> done);
  void ReopenRefusedTunnels();

  static constexpr std::chrono::milliseconds kReopenEvery{500};
  // REQUIRES: mutex_ held.
  void CountEnd(const char* call, const std::optional<::grpc::Status>& done);

  const FleetOptions options_;
  // Steady-clock instants become system-clock ones by this offset, taken at construction.
  const std::chrono::system_clock::duration clock_offset_;
  std::mutex mutex_;
  bool measuring_ = false;
  int reopened_ = 0;
  int reopened_tunnels_ = 0;
  // Agents that opened, and opening, while the fleet comes up.
  std::condition_variable announced_;
  size_t opening_ = 0, done_ = 0;
  // Ends of calls since reopened, counted as the report counts them.
  int ended_ = 0;
  std::map<std::string, int> end_reasons_;
  std::vector<std::chrono::microseconds> lateness_;
  std::vector<FleetArrival> change_events_;
  std::vector<std::unique_ptr<Member>> members_;
  TunnelScript script_;
};

}  // namespace vornal::testing::agentsim

#endif  // VORNAL_TESTS_AGENT_SIMULATOR_FLEET_H_
