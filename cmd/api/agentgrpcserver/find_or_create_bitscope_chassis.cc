#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/projection.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/redis/lock.h"
#include "cmd/api/usergrpcserver/chassis_access.h"
#include "internal/bitscope/bitscope.h"
#include "internal/sched/condition.h"
#include "internal/sched/offload.h"
#include "pkg/util/uuid.h"

namespace vornal::agentgrpcserver {
namespace {

constexpr char kBladeLockPrefix[] = "lock:bitscope:blade:";
// The catalogue's record of the vendor's cluster blade.
constexpr char kBladeChassisTypeID[] = "c0lrpqun8s3m99789sgg";

}  // namespace

absl::Status AgentGrpcServer::findOrCreateBitScopeChassis(
    model::Device& device, const model::RedfishComputerSystem& system) const {
  if (deps_.bit_scope == nullptr || deps_.redis == nullptr) {
    return absl::InternalError("The cluster-blade support is not configured");
  }
  absl::StatusOr<bitscope::OemInfo> info = deps_.bit_scope->MakeOemInfo(system);
  if (!info.ok()) {
    logger_.Error("Failed parsing Redfish Oem field for BitScope Blade info",
                  {{"error", info.status()}});
    return info.status();
  }
  const std::string nodes = absl::StrJoin(info->uuids, ":");

  // One node of a blade creates its chassis, the others wait here and then find it, across
  // every server process.
  absl::StatusOr<redis::RedisLock> lock = AcquireBladeLock(absl::StrCat(kBladeLockPrefix, nodes));
  if (!lock.ok()) {
    logger_.Error("Failed obtaining a distributed lock", {{"error", lock.status()}});
    return lock.status();
  }
  // The store work under the lock runs off a stream's pool, and so does the release.
  const absl::Status joined =
      sched::Offload([&] { return joinOrCreateBitScopeChassis(device, system, *info, nodes); });
  if (absl::Status released = sched::Offload([&] { return lock->Release(); }); !released.ok()) {
    logger_.Error("Failed releasing a distributed lock", {{"error", released}});
  }
  return joined;
}

absl::StatusOr<redis::RedisLock> AgentGrpcServer::AcquireBladeLock(const std::string& key) const {
  const absl::Time first_attempt = absl::Now();
  for (;;) {
    absl::StatusOr<std::optional<redis::RedisLock>> taken = sched::Offload(
        [&] { return redis::RedisLock::TryAcquire(*deps_.redis, key, deps_.blade_lock.lifetime); });
    if (!taken.ok()) return taken.status();
    if (taken->has_value()) return **std::move(taken);
    if (absl::Now() - first_attempt >= deps_.blade_lock.give_up) {
      return absl::UnavailableError(absl::StrCat("lock ", key, " is held by another holder"));
    }
    // A stream's fiber parks on the timer service until the next attempt: the nodes of a blade
    // that wait for its lock hold no thread.
    std::mutex mutex;
    sched::Condition never;
    std::unique_lock<std::mutex> hold(mutex);
    never.WaitUntil(
        hold, deps_.timers,
        sched::Condition::Clock::now() + absl::ToChronoNanoseconds(deps_.blade_lock.retry),
        [] { return false; });
  }
}

absl::Status AgentGrpcServer::joinOrCreateBitScopeChassis(
    model::Device& device, const model::RedfishComputerSystem& system, const bitscope::OemInfo& oem,
    const std::string& nodes) const {
  const bitscope::OemInfo* info = &oem;

  // The owners come along so that only a chassis the device's creator may write is joined:
  // any agent can report any node list.
  absl::StatusOr<std::vector<model::Chassis>> found =
      deps_.bit_scope->FindBlade(dao::ProjectionWithOwners({{"_id", 1}, {"name", 1}}), system);
  if (!found.ok() && !dao::IsErrNotFound(found.status())) {
    logger_.Error("Failed looking for a matching chassis", {{"error", found.status()}});
    return found.status();
  }
  if (found.ok() && !device.created_by_user_id.empty()) {
    for (const model::Chassis& chassis : *found) {
      absl::StatusOr<bool> writable = usergrpcserver::canWriteChassis(
          deps_.groups, deps_.teams, device.created_by_user_id, chassis);
      if (!writable.ok()) {
        logger_.Error("Failed looking for a matching chassis", {{"error", writable.status()}});
        return writable.status();
      }
      if (!*writable) continue;
      logger_.Debugf(
          "Joining device %s:%s to chassis %s:%s because BitScope blade node uuids match",
          device.id, device.name, chassis.id, chassis.name);
      device.chassis_id = chassis.id;
      return absl::OkStatus();
    }
  }

  // The name spans the first and the last station: a report without stations cannot make one.
  if (info->stations.empty()) {
    return absl::InvalidArgumentError("BitScope blade report lists no stations");
  }
  model::Chassis chassis;
  chassis.uuid = util::UUIDv5URL(nodes);
  chassis.name = absl::StrFormat("BitScope Cluster Blade %s stations %d..%d",
                                 chassis.uuid.substr(chassis.uuid.size() - 5),
                                 info->stations.front(), info->stations.back());
  chassis.type = "Blade";
  chassis.chassis_type_id = kBladeChassisTypeID;
  chassis.manufacturer = "BitScope";
  chassis.model = "Cluster Blade";
  chassis.part_number = "CB04B";
  chassis.oem = info->oem;
  chassis.created_by_user_id = device.created_by_user_id;
  if (absl::Status created = deps_.chasses.Create(chassis); !created.ok()) {
    logger_.Error("Failed creating new chassis", {{"error", created}});
    return created;
  }
  logger_.Debugf("Joining device %s:%s to newly created chassis %s:%s", device.id, device.name,
                 chassis.id, chassis.name);
  device.chassis_id = chassis.id;
  return absl::OkStatus();
}

}  // namespace vornal::agentgrpcserver
