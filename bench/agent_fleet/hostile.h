#ifndef VORNAL_BENCH_AGENT_FLEET_HOSTILE_H_
#define VORNAL_BENCH_AGENT_FLEET_HOSTILE_H_

// Hostile loads that agent_fleet runs beside its well-behaved fleet during the hold, one at a
// time (--hostile MODE), each with a loopback helper of its own:
//   slow-metrics   100 metric streams of the fleet's user (/v1/metricsQueryStream, 1 s)
//                  against VictoriaMetrics behind a proxy that holds each answer 2 s;
//   redfish-flood  64 tunnels on one connection, all of one agent, each sending Redfish
//                  reports as fast as the server takes them.
//
// Thread-safety: one driver thread starts and ends a load.

#include <memory>
#include <string>
#include <vector>

namespace vornal::bench {

enum class HostileMode { kNone, kSlowMetrics, kRedfishFlood };

// kNone for an unknown name.
HostileMode ParseHostileMode(const std::string& name);

// What one mode needs of the server and runs against it.
class HostileLoad {
 public:
  virtual ~HostileLoad() = default;
  // Arguments for vornal-api (the slow metrics store's URL).
  virtual std::vector<std::string> ServerArgs() const { return {}; }
  // Starts the load against the server at 127.0.0.1:`port` as the holder of `api_key`, whose
  // device carries `agent_id`.
  virtual void Start(int port, const std::string& api_key, const std::string& agent_id) = 0;
  // Ends the load; what it did, for the report.
  virtual std::string Stop() = 0;
};

// Null for kNone.
std::unique_ptr<HostileLoad> NewHostileLoad(HostileMode mode);

}  // namespace vornal::bench

#endif  // VORNAL_BENCH_AGENT_FLEET_HOSTILE_H_
