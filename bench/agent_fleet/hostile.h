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
//   DelayingProxy        a loopback TCP relay that holds each piece of a request for a while
//                        before it passes it on (a slow metrics store in front of a fast one).
//
// Each starts its work when constructed (or on Start) and stops when destroyed; Report gives
// lines of what it did for the bench's output.
//
// Thread-safety: one driver thread constructs, reports on and destroys each object; the
// objects' own threads do the I/O.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

class DelayingProxy {
 public:
  // Listens on a free loopback port and relays each connection to 127.0.0.1:`upstream_port`;
  // whatever a client sends reaches the upstream `delay` after its first byte came. Null when
  // it cannot listen.
  static std::unique_ptr<DelayingProxy> Start(int upstream_port, absl::Duration delay);
  ~DelayingProxy();
  DelayingProxy(const DelayingProxy&) = delete;
  DelayingProxy& operator=(const DelayingProxy&) = delete;

  int port() const { return port_; }
  // Requests (pieces of client bytes, each held for the delay) passed on so far.
  std::int64_t forwarded() const { return forwarded_.load(); }
  std::int64_t connections() const { return connections_.load(); }

 private:
  DelayingProxy(int listener, int port, int upstream_port, absl::Duration delay);
  void Accept();
  void Relay(int from, int to, bool delayed);

  const int listener_;
  const int port_;
  const int upstream_port_;
  const absl::Duration delay_;
  std::atomic<bool> stopping_ = false;
  std::atomic<std::int64_t> forwarded_ = 0;
  std::atomic<std::int64_t> connections_ = 0;
  std::mutex mutex_;
  // Guarded by mutex_: every relayed socket (shut down at the end) and every relay thread.
  std::vector<int> sockets_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

// victoria-metrics (the installed package's program) on a free loopback port with its data in a
// fresh folder, ready when Start returns; stopped (and its folder removed) when destroyed.
class OwnVictoriaMetrics {
 public:
  // Null when it did not start or answer its health check within `timeout`.
  static std::unique_ptr<OwnVictoriaMetrics> Start(absl::Duration timeout);
  ~OwnVictoriaMetrics();
  OwnVictoriaMetrics(const OwnVictoriaMetrics&) = delete;
  OwnVictoriaMetrics& operator=(const OwnVictoriaMetrics&) = delete;

  int port() const { return port_; }

 private:
  OwnVictoriaMetrics(pid_t pid, int port, std::string dir)
      : pid_(pid), port_(port), dir_(std::move(dir)) {}

  const pid_t pid_;
  const int port_;
  const std::string dir_;
};

// A free TCP port on 127.0.0.1 at the time of the call (0 when none could be bound).
int FreeLoopbackPort();

// Whether something answers HTTP `path` with 200 on 127.0.0.1:`port` within `timeout`.
bool WaitForHttp200(int port, const std::string& path, absl::Duration timeout);

}  // namespace vornal::bench

#endif  // VORNAL_BENCH_AGENT_FLEET_HOSTILE_H_
