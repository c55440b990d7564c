// The invite validation, access rule and the invite operations. An invite belongs to its
// creator alone. Creating one sends nothing and changes no team; as accepting it adds the
// recipient to the named team, only that team's owner may name it.

#include "cmd/api/storage/dao/invite_filter.h"
#include "cmd/api/storage/dao/invites_dao.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/model/invite_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

constexpr char kInviteKind[] = "a invite";

bool canWriteInvite(const std::string& user_id, const model::Invite& invite) {
  return invite.created_by_user_id == user_id;
}

bool canReadInvite(const std::string& user_id, const model::Invite& invite) {
  return canWriteInvite(user_id, invite);
}

}  // namespace

ValidationResult UserGrpcServer::ValidateInvite(const model::Invite&) const {
  return std::vector<jsonapi::ErrorObject>();
}

absl::StatusOr<user::v1::CreateInviteResponse> UserGrpcServer::CreateInvite(
    grpc::CallContext& ctx, const user::v1::CreateInviteRequest& request) {
  LogEntry(logger_, "CreateInvite", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  model::Invite invite;
  model::FromPB(request.invite(), invite);
  DropAuditFields(invite);
  invite.created_by_user_id = caller;
  if (!invite.team_id.empty()) {
    // An unknown team answers as the store's own reference check would.
    absl::StatusOr<model::Team> team = c_.teams_dao.FindByID(invite.team_id);
    if (!team.ok()) return InternalAnswer(logger_, "Failed creating new invite", team.status());
    RETURN_IF_ERROR(
        AccessAnswer(logger_, team->owner_user_id == caller, caller, Refusal::kAccess, "a team"));
  }
  if (absl::Status status = c_.invites_dao.Create(invite); !status.ok()) {
    return InternalAnswer(logger_, "Failed creating new invite", status);
  }
  user::v1::CreateInviteResponse response;
  *response.mutable_invite() = model::ToPB(invite);
  return response;
}

absl::StatusOr<user::v1::FindInviteResponse> UserGrpcServer::FindInvite(
    grpc::CallContext& ctx, const user::v1::FindInviteRequest& request) {
  LogEntry(logger_, "FindInvite", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::Invite> stored = c_.invites_dao.FindByID(request.id());
  if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding invite");
  RETURN_IF_ERROR(
      AccessAnswer(logger_, canReadInvite(caller, *stored), caller, Refusal::kAccess, kInviteKind));
  user::v1::FindInviteResponse response;
  *response.mutable_invite() = model::ToPB(*stored);
  return response;
}

absl::StatusOr<user::v1::FindInvitesResponse> UserGrpcServer::FindInvites(
    grpc::CallContext& ctx, const user::v1::FindInvitesRequest& request) {
  LogEntry(logger_, "FindInvites", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  dao::InviteFilter filter;
  dao::FromPB(request.has_filter() ? &request.filter() : nullptr, filter);
  // Only the caller's own invites pass the check below: read no others.
  if (!filter.created_by_user_id.has_value()) filter.created_by_user_id = caller;
  absl::StatusOr<std::vector<model::Invite>> invites = c_.invites_dao.FindAllWhere(filter);
  if (!invites.ok()) return InternalAnswer(logger_, "Failed finding invites", invites.status());
  user::v1::FindInvitesResponse response;
  for (const model::Invite& invite : *invites) {
    if (canReadInvite(caller, invite)) *response.add_invites() = model::ToPB(invite);
  }
  return response;
}

absl::StatusOr<user::v1::DeleteInviteResponse> UserGrpcServer::DeleteInvite(
    grpc::CallContext& ctx, const user::v1::DeleteInviteRequest& request) {
  LogEntry(logger_, "DeleteInvite", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::Invite> stored = c_.invites_dao.FindByID(request.id());
  if (!stored.ok()) {
    return LookupFailure(logger_, stored.status(), "Failed finding invite", "No such invite");
  }
  RETURN_IF_ERROR(AccessAnswer(logger_, canWriteInvite(caller, *stored), caller, Refusal::kDelete,
                               kInviteKind));
  if (absl::Status status = c_.invites_dao.DeleteSoftlyByID(request.id(), caller); !status.ok()) {
    return InternalAnswer(logger_, "Failed deleting invite", status);
  }
  return user::v1::DeleteInviteResponse();
}

}  // namespace vornal::usergrpcserver
