// Cached reads in process through the user service as the composition root wires it, each
// with both of its records in the Redis record cache, so two HGETALL round trips and no
// ancestry lookups:
//   - FindChassis of a chassis owned by a group, read by the group's owner (chassis, group);
//   - FindDevice of a device owned by a group, outside any chassis, read by a member of the
//     group (device, group).
// The reference is the two HGETALL calls on the same keys through the same client. Blocks of
// 1,000 calls of each alternate at 1 and at 16 concurrent callers, the cache re-warmed before
// each block; prints the median over the blocks of (service time per call / reference time per
// call).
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

#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/model/device.h"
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

// Prints the median ratios of `service_call` against two HGETALL calls on `keys`.
void Compare(const char* name, int pairs, redis::Client& client,
             const std::function<bool()>& service_call, const std::string& first_key,
             const std::string& second_key) {
  auto reference_call = [&client, &first_key, &second_key] {
    absl::StatusOr<std::map<std::string, std::string>> a = client.HGetAll(first_key);
    absl::StatusOr<std::map<std::string, std::string>> b = client.HGetAll(second_key);
    return a.ok() && !a->empty() && b.ok() && !b->empty();
  };
  auto rewarm = [&] {
    if (!service_call()) {
      std::fprintf(stderr, "%s failed\n", name);
      std::exit(1);
    }
    (void)client.Do({"EXPIRE", first_key, "60"});
    (void)client.Do({"EXPIRE", second_key, "60"});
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
    std::printf("callers=%d median ratio (%s / 2x HGETALL) = %.3f  [min %.3f, max %.3f]\n", callers,
                name, ratios[ratios.size() / 2], ratios.front(), ratios.back());
  }
}

int Run(int pairs) {
  testing::UserServiceFixture f;
  const std::string owner = f.NewUser("owner").id;
  const std::string member = f.NewUser("member").id;
  const std::string group = f.NewGroup(owner, {member});
  const model::Chassis chassis =
      usergrpcservertest::PutChassis(f, {.name = "rack", .owner_group = group});
  model::Device device;
  device.name = "board";
  device.owner_group_id = group;
  device.created_by_user_id = owner;
  device.updated_by_user_id = owner;
  if (!f.stores().devices_dao->Create(device).ok()) {
    std::fprintf(stderr, "creating the device failed\n");
    return 1;
  }
  const std::string group_key = redis::KeyForModel("group", group);
  redis::Client& client = f.redis();

  user::v1::FindChassisRequest chassis_request;
  chassis_request.set_id(chassis.id);
  const grpc::CallContext owner_ctx = f.CallAs(owner);
  Compare(
      "FindChassis", pairs, client,
      [&f, &chassis_request, &owner_ctx] {
        grpc::CallContext call = owner_ctx;
        return f.service().FindChassis(call, chassis_request).ok();
      },
      redis::KeyForModel("chassis", chassis.id), group_key);

  user::v1::FindDeviceRequest device_request;
  device_request.set_id(device.id);
  const grpc::CallContext member_ctx = f.CallAs(member);
  Compare(
      "FindDevice", pairs, client,
      [&f, &device_request, &member_ctx] {
        grpc::CallContext call = member_ctx;
        return f.service().FindDevice(call, device_request).ok();
      },
      redis::KeyForModel("device", device.id), group_key);
  return 0;
}

}  // namespace
}  // namespace vornal

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 15;
  return vornal::Run(pairs < 1 ? 1 : pairs);
}
