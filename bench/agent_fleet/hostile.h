#ifndef VORNAL_BENCH_AGENT_FLEET_HOSTILE_H_
#define VORNAL_BENCH_AGENT_FLEET_HOSTILE_H_

// Hostile clients that run beside the well-behaved fleet, each on threads of the bench's own
// process over loopback, and the loopback helpers they need:
//
//   NonReadingTunnels    tunnels on connections of their own whose answer window is 0, each
//                        announcing its agent and sending a flood of NoopRequests it never
//                        reads the answers of;
//   MetricStreams        one user's HTTP/1.1 metric streams, read as they come;
//   FloodingTunnels      tunnels on one connection, each sending Redfish reports as fast as
//                        the connection takes them.
// The slow metrics store they need is tests/fixtures/delaying_proxy.h in front of the test
// victoria-metrics.
//
// Each starts its work when constructed (or on Start) and stops when destroyed; Report gives
// lines of what it did for the bench's output.
//
// Thread-safety: one driver thread constructs, reports on and destroys each object; the
// objects' own threads do the I/O.

#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"

namespace vornal::bench {

class HostileLoad {
 public:
  virtual ~HostileLoad() = default;
  // Opens the load's calls; false when not all of them could be opened within `timeout`.
  virtual bool Start(absl::Duration timeout) = 0;
  // What the load did so far, one line each.
  virtual std::vector<std::string> Report() = 0;
};

// `agent_ids.size()` tunnels to 127.0.0.1:`port`, each on its own HTTP/2 connection with an
// answer window of 0, announcing its agent with `api_key`, then sending `requests` NoopRequests.
std::unique_ptr<HostileLoad> NewNonReadingTunnels(int port, const std::string& api_key,
                                                  std::vector<std::string> agent_ids, int requests);

// `streams` GET `path` requests over HTTP/1.1 to 127.0.0.1:`port` with `api_key` as the bearer
// credential, each on its own connection and read as the server writes.
std::unique_ptr<HostileLoad> NewMetricStreams(int port, const std::string& api_key,
                                              const std::string& path, int streams);

// `streams` tunnels on one HTTP/2 connection to 127.0.0.1:`port`, each announcing `agent_id`
// and then sending small Redfish computer-system reports as fast as flow control lets them.
std::unique_ptr<HostileLoad> NewFloodingTunnels(int port, const std::string& api_key,
                                                const std::string& agent_id, int streams);

}  // namespace vornal::bench

#endif  // VORNAL_BENCH_AGENT_FLEET_HOSTILE_H_
