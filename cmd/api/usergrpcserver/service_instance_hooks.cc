// The lambda veto hooks of service-instance creation and deletion, and the device check both
// creation and update make for the devices an instance newly lists.

#include <string>
#include <utility>
#include <vector>

#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/dao/lambda_filter.h"
#include "cmd/api/storage/dao/lambdas_dao.h"
#include "cmd/api/storage/dao/projection.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/model/team.h"
#include "cmd/api/usergrpcserver/batched_listing.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/chassislocator/lookup_memo.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {

absl::StatusOr<bool> UserGrpcServer::IsCallersHook(const std::string& caller,
                                                   const model::Lambda& lambda) const {
  if (lambda.created_by_user_id == caller) return true;
  // A member is listed by the team's or group's owner without being asked: only the owner's
  // say makes the lambda the caller's own hook. A team or group that is gone grants nothing.
  if (!lambda.owner_team_id.empty()) {
    absl::StatusOr<model::Team> team = c_.teams_dao.FindByID(lambda.owner_team_id);
    if (team.ok() && team->owner_user_id == caller) return true;
    if (!team.ok() && !dao::IsErrNotFound(team.status())) return team.status();
  }
  if (!lambda.owner_group_id.empty()) {
    absl::StatusOr<model::Group> group = c_.groups_dao.FindByID(lambda.owner_group_id);
    if (group.ok() && group->owner_user_id == caller) return true;
    if (!group.ok() && !dao::IsErrNotFound(group.status())) return group.status();
  }
  return false;
}

absl::StatusOr<std::vector<model::Lambda>> UserGrpcServer::ReadableHookLambdas(
    grpc::CallContext& ctx, const std::string& caller, const std::string& trigger_type_id,
    const log::Logger& logger) {
  // Loaded across users: a hook of the caller's team or group was created by somebody else.
  // They are read in batches, each checked before the next is read, so that only the caller's
  // hooks are held.
  dao::LambdaFilter filter;
  filter.trigger_type_id = trigger_type_id;
  std::vector<model::Lambda> readable;
  bool store_failed = false;
  auto fetch = [&](const dao::LambdaFilter& page) {
    absl::StatusOr<std::vector<model::Lambda>> lambdas =
        c_.lambdas_dao.FindAllWhere(page, dao::Projection());
    store_failed = !lambdas.ok();
    return lambdas;
  };
  auto keep_readable = [&](model::Lambda& lambda) -> absl::Status {
    absl::StatusOr<bool> allowed = IsCallersHook(caller, lambda);
    if (allowed.ok() && *allowed) allowed = canReadLambda(ctx, caller, lambda);
    if (!allowed.ok()) {
      return InternalAnswer(logger, "Failed checking lambda ACL", allowed.status());
    }
    if (*allowed) readable.push_back(std::move(lambda));
    return absl::OkStatus();
  };
  if (absl::Status read = ReadInBatches(filter, fetch, keep_readable); !read.ok()) {
    if (store_failed) return InternalAnswer(logger, "Failed loading lambdas", read);
    return read;
  }
  return readable;
}

absl::Status UserGrpcServer::RunHookLambdas(grpc::CallContext& ctx, const std::string& caller,
                                            const std::vector<model::Lambda>& lambdas,
                                            const log::Logger& logger) const {
  for (const model::Lambda& lambda : lambdas) {
    absl::StatusOr<std::string> ran = runLambda(ctx, caller, lambda);
    if (!ran.ok()) {
      logger.Error("Lambda failed, which blocks operation",
                   {{"error", ran.status()}, {"lambda", lambda.id}});
      return absl::InternalError(ran.status().message());
    }
  }
  return absl::OkStatus();
}

absl::Status UserGrpcServer::CheckServiceInstanceDevices(
    const std::string& caller, const std::vector<std::string>& device_ids) const {
  chassislocator::LookupMemo memo = NewMemo();
  for (const std::string& id : device_ids) {
    absl::StatusOr<model::Device> device = c_.devices_dao.FindByID(id);
    // A device that does not exist is refused like one the caller may not write.
    const absl::StatusOr<bool> allowed = device.ok() ? canWriteDevice(caller, *device, memo)
                                         : dao::IsErrNotFound(device.status())
                                             ? absl::StatusOr<bool>(false)
                                             : absl::StatusOr<bool>(device.status());
    RETURN_IF_ERROR(AccessAnswer(logger_, allowed, caller, Refusal::kAccess, "a device"));
  }
  return absl::OkStatus();
}

}  // namespace vornal::usergrpcserver
