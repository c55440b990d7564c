#ifndef VORNAL_TESTS_HOSTILE_VICTIM_LOOP_H_
#define VORNAL_TESTS_HOSTILE_VICTIM_LOOP_H_

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "tests/hostile/loopback_http.h"

namespace vornal::hostiletest {

// The address the victim of a collusion test calls from; the attackers take 127.0.0.2, .4, ...
inline constexpr char kVictimAddress[] = "127.0.0.3";

// The attackers' addresses of a collusion of `k`: 127.0.0.2, 127.0.0.4, 127.0.0.5, ...
std::vector<std::string> AttackerAddresses(int k);

// One request of the victim's round that uses the resource under attack: made over a new
// connection from the victim's address; true when its answer was the one expected, and
// otherwise a line saying what came in `seen`.
struct VictimCall {
  std::string name;
  std::function<bool(LoopbackHttp& http, std::string& seen)> call;
};

// What the victim saw of the server beside an attack.
struct VictimReport {
  int rounds = 0;
  absl::Duration slowest;
  // The first few calls that were late or answered otherwise than expected.
  std::vector<std::string> failures;
  int failed = 0;
};

// The victim's rounds from kVictimAddress, one after the other from its making to Stop: the
// anonymous health check, a key check (GET /v1/apiKeys with `key`) and `own`, each on a
// connection of its own and each expected within `within`.
class VictimLoop {
 public:
  VictimLoop(int port, std::string key, std::vector<VictimCall> own,
             absl::Duration within = absl::Seconds(1));
  ~VictimLoop();
  VictimLoop(const VictimLoop&) = delete;
  VictimLoop& operator=(const VictimLoop&) = delete;

  // Ends the rounds after the one under way.
  VictimReport Stop();

 private:
  void Run();

  const int port_;
  const std::string key_;
  const std::vector<VictimCall> own_;
  const absl::Duration within_;
  std::atomic<bool> stop_{false};
  VictimReport report_;
  std::thread thread_;
};

}  // namespace vornal::hostiletest

#endif  // VORNAL_TESTS_HOSTILE_VICTIM_LOOP_H_
