// FindChassis in process through the user service as the composition root wires it, for a
// chassis owned by a group and read by the group's owner, with both records in the Redis
// record cache: two HGETALL round trips (chassis, group), no ancestry lookups. The reference
// is the two HGETALL calls on the same keys through the same client. Blocks of 1,000 calls of
// each alternate at 1 and at 16 concurrent callers, the cache re-warmed before each block;
// prints the median over the blocks of (service time per call / reference time per call).
//
//   user_cached_read [PAIRS]     (default 15 pairs of blocks per concurrency)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/key_for_model.h"
#include "tests/fixtures/user_service_fixture.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal {
namespace {

constexpr int kCallsPerBlock = 1000;

// Seconds per call of `calls` calls of `call` spread over `callers` threads.
double TimePerCall(int callers, const std::function<bool()>& call) {
  std::atomic<int> next = 0;
  std::atomic<bool> failed = false;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&next, &failed, &call] {
      while (next.fetch_add(1) < kCallsPerBlock) {
        if (!call()) failed = true;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "a call failed\n");
    std::exit(1);
  }
  return seconds / kCallsPerBlock;
}

int Run(int pairs) {
  testing::UserServiceFixture f;
  const std::string owner = f.NewUser("owner").id;
  const std::string group = f.NewGroup(owner);
  const model::Chassis chassis =
      usergrpcservertest::PutChassis(f, {.name = "rack", .owner_group = group});
  const std::string chassis_key = redis::KeyForModel("chassis", chassis.id);
  const std::string group_key = redis::KeyForModel("group", group);
  redis::Client& client = f.redis();

  user::v1::FindChassisRequest request;
  request.set_id(chassis.id);
  const grpc::CallContext ctx = f.CallAs(owner);
  auto service_call = [&f, &request, &ctx] {
    grpc::CallContext call = ctx;
    return f.service().FindChassis(call, request).ok();
  };
  auto reference_call = [&client, &chassis_key, &group_key] {
    absl::StatusOr<std::map<std::string, std::string>> a = client.HGetAll(chassis_key);
    absl::StatusOr<std::map<std::string, std::string>> b = client.HGetAll(group_key);
    return a.ok() && !a->empty() && b.ok() && !b->empty();
  };
  auto rewarm = [&] {
    if (!service_call()) {
      std::fprintf(stderr, "FindChassis failed\n");
      std::exit(1);
    }
    (void)client.Do({"EXPIRE", chassis_key, "60"});
    (void)client.Do({"EXPIRE", group_key, "60"});
  };

  for (const int callers : {1, 16}) {
    std::vector<double> ratios;
    for (int i = 0; i < pairs; ++i) {
      rewarm();
      const double service = TimePerCall(callers, service_call);
      rewarm();
      const double reference = TimePerCall(callers, reference_call);
      ratios.push_back(service / reference);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("callers=%d median ratio (FindChassis / 2x HGETALL) = %.3f  [min %.3f, max %.3f]\n",
                callers, ratios[ratios.size() / 2], ratios.front(), ratios.back());
  }
  return 0;
}

}  // namespace
}  // namespace vornal

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 15;
  return vornal::Run(pairs < 1 ? 1 : pairs);
}
