// Who may read and write a lambda, and the write check of a new or changed one. An owning
// group grants nothing: a lambda that names only a group is its creator's.

#include <algorithm>

#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/chassislocator/lookup_memo.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

constexpr char kLambdaAccessKind[] = "a lambda";

// The user whom the lambda's owner fields make its owner: the owner user, or its creator when
// it names neither an owning team nor an owner user.
const std::string& EffectiveLambdaOwner(const model::Lambda& lambda) {
  if (lambda.owner_team_id.empty() && lambda.owner_user_id.empty()) {
    return lambda.created_by_user_id;
  }
  return lambda.owner_user_id;
}

}  // namespace

absl::StatusOr<bool> UserGrpcServer::canWriteLambda(grpc::CallContext& ctx,
                                                    const std::string& user_id,
                                                    const model::Lambda& lambda) {
  if (!user_id.empty() && EffectiveLambdaOwner(lambda) == user_id) return true;
  if (lambda.owner_team_id.empty()) return false;
  user::v1::FindTeamRequest request;
  request.set_id(lambda.owner_team_id);
  absl::StatusOr<user::v1::FindTeamResponse> team = FindTeam(ctx, request);
  if (team.ok()) return team->team().owner_user_id() == user_id;
  // FindTeam refused a caller who neither owns the team nor belongs to it.
  if (team.status().code() == absl::StatusCode::kPermissionDenied) return false;
  return team.status();
}

absl::StatusOr<bool> UserGrpcServer::canReadLambda(grpc::CallContext& ctx,
                                                   const std::string& user_id,
                                                   const model::Lambda& lambda) {
  ASSIGN_OR_RETURN(const bool writable, canWriteLambda(ctx, user_id, lambda));
  if (writable) return true;
  if (lambda.owner_team_id.empty()) return false;
  ASSIGN_OR_RETURN(const model::User user, c_.users_dao.FindByID(user_id));
  return std::find(user.team_ids.begin(), user.team_ids.end(), lambda.owner_team_id) !=
         user.team_ids.end();
}

absl::Status UserGrpcServer::CheckLambdaWrite(grpc::CallContext& ctx, const std::string& caller,
                                              const model::Lambda& lambda,
                                              const model::Lambda* stored) {
  absl::StatusOr<bool> writable = canWriteLambda(ctx, caller, lambda);
  if (!writable.ok()) return InternalAnswer(logger_, "Failed checking access", writable.status());
  if (!*writable) return absl::PermissionDeniedError(UnauthorizedText(kLambdaAccessKind));

  if (!lambda.owner_group_id.empty() &&
      (stored == nullptr || stored->owner_group_id != lambda.owner_group_id)) {
    absl::StatusOr<model::Group> group = c_.groups_dao.FindByID(lambda.owner_group_id);
    // A group that does not exist is refused by the store's reference check.
    if (!dao::IsErrNotFound(group.status())) {
      absl::StatusOr<bool> allowed =
          group.ok() ? absl::StatusOr<bool>(group->owner_user_id == caller) : group.status();
      RETURN_IF_ERROR(AccessAnswer(logger_, allowed, caller, Refusal::kAccess, "a group"));
    }
  }

  if (!lambda.run_at_device_id.empty() &&
      (stored == nullptr || stored->run_at_device_id != lambda.run_at_device_id)) {
    absl::StatusOr<model::Device> device = c_.devices_dao.FindByID(lambda.run_at_device_id);
    if (!device.ok()) return InternalAnswer(logger_, "Failed checking access", device.status());
    chassislocator::LookupMemo memo = NewMemo();
    absl::StatusOr<bool> allowed = canWriteDevice(caller, *device, memo);
    if (!allowed.ok()) return InternalAnswer(logger_, "Failed checking access", allowed.status());
    if (!*allowed) return absl::PermissionDeniedError(UnauthorizedText("a device"));
  }
  return absl::OkStatus();
}

}  // namespace vornal::usergrpcserver
