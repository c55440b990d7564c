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
//                        the connection takes them;
//   ResettingTunnels     tunnels of one key opened together in rounds and all reset just
//                        after their first heartbeat tick came due, each round followed by a
//                        probe: how long a new tunnel waits to be served;
//   GzipReplyTunnels     tunnels on connections of their own, each sending gzip-compressed
//                        replies that inflate to megabytes, as fast as flow control lets them.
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

// The tunnel that (f) opens after each round's resets to see that tunnels are still served: from
// `source_address` with `api_key`, announcing `agent_id`.
struct TunnelProbe {
  std::string source_address;
  std::string api_key;
  std::string agent_id;
};

// `agent_ids.size()` tunnels to 127.0.0.1:`port` with `api_key`, a hundred to an HTTP/2
// connection (the server's handlers a connection), each announcing its agent. Every `round`
// all are opened together, and reset (CANCEL) `reset_after` past the moment their first
// heartbeat tick comes due (`tick_period` after the opening); then `probe` is opened, timed to
// the server's first message on it, and reset.
std::unique_ptr<HostileLoad> NewResettingTunnels(int port, const std::string& api_key,
                                                 std::vector<std::string> agent_ids,
                                                 absl::Duration tick_period,
                                                 absl::Duration reset_after, absl::Duration round,
                                                 TunnelProbe probe);

// `agent_ids.size()` tunnels to 127.0.0.1:`port` with `api_key` and grpc-encoding gzip, each on
// its own connection and announcing its agent, then sending replies (response_to_id set) whose
// error text of `reply_bytes` compresses to a few KiB, keeping 64 KiB queued; a tunnel the
// server ended is opened again on its connection.
std::unique_ptr<HostileLoad> NewGzipReplyTunnels(int port, const std::string& api_key,
                                                 std::vector<std::string> agent_ids,
                                                 size_t reply_bytes);

}  // namespace vornal::bench

#endif  // VORNAL_BENCH_AGENT_FLEET_HOSTILE_H_
