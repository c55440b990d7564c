/*
 * Runs a background thread that repeats a list of HTTP calls against a local port and records how
 * many fail or run slow. The constructor starts the thread, each round makes every call in turn,
 * and Stop() ends the loop and hands back the totals. The report has no lock: the thread alone
 * writes it, and Stop() reads it after the join.
 */
#include "tests/hostile/victim_loop.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"

namespace vornal::hostiletest {
namespace {

// Failures past these are counted, not told.
constexpr size_t kToldFailures = 5;

}  // namespace

std::vector<std::string> AttackerAddresses(int k) {
  std::vector<std::string> addresses;
  for (int i = 0; i < k; ++i) addresses.push_back(absl::StrCat("127.0.0.", i == 0 ? 2 : i + 3));
  return addresses;
}

VictimLoop::VictimLoop(int port, std::string key, std::vector<VictimCall> own,
                       absl::Duration within)
    : port_(port), key_(std::move(key)), own_(std::move(own)), within_(within) {
  // Started in the body, once the key, calls and limit that Run() reads are set.
  thread_ = std::thread([this] { Run(); });
}

VictimLoop::~VictimLoop() { Stop(); }

VictimReport VictimLoop::Stop() {
  stop_ = true;
  // The joinable check lets the destructor call Stop() again after an explicit call.
  if (thread_.joinable()) thread_.join();
  return report_;
}

void VictimLoop::Run() {
  std::vector<VictimCall> calls = {
      {"GET /v1/health",
       [](LoopbackHttp& http, std::string& seen) {
         const HttpAnswer answer = http.Call("GET", "/v1/health");
         seen = absl::StrCat(answer.status);
         return answer.status == 200;
       }},
      {"GET /v1/apiKeys",
       [this](LoopbackHttp& http, std::string& seen) {
         const HttpAnswer answer =
             http.Call("GET", "/v1/apiKeys", absl::StrCat("Authorization: Bearer ", key_));
         seen = absl::StrCat(answer.status);
         return answer.status == 200;
       }},
  };
  calls.insert(calls.end(), own_.begin(), own_.end());
  // The flag is read between rounds only, so Stop() waits for the round under way and its pause.
  while (!stop_.load()) {
    for (const VictimCall& call : calls) {
      // A connection of its own, so that its admission is timed with the call.
      LoopbackHttp http(kVictimAddress, port_, within_ + absl::Seconds(5));
      std::string seen;
      const absl::Time start = absl::Now();
      const bool expected = call.call(http, seen);
      const absl::Duration took = absl::Now() - start;
      report_.slowest = std::max(report_.slowest, took);
      // An expected answer still fails if it took within_ or longer. Seven failures leave five
      // messages and failed at 7.
      if (!expected || took >= within_) {
        if (report_.failures.size() < kToldFailures) {
          report_.failures.push_back(absl::StrCat("round ", report_.rounds, ": ", call.name,
                                                  " answered ", seen, " in ",
                                                  absl::FormatDuration(took)));
        }
        ++report_.failed;
      }
    }
    ++report_.rounds;
    absl::SleepFor(absl::Milliseconds(50));
  }
}

}  // namespace vornal::hostiletest
