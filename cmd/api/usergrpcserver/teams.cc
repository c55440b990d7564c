// The team validation, access rule and five team operations. The owner changes and deletes a
// team; its members read it.

#include <algorithm>

#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/team_filter.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/team_pb.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

// Creates, finds, lists, updates and softly deletes teams for an identified caller. Create and
// update pass through ValidateTeam, which checks the owner and the members against the user store.
// Find, update and delete load the stored team and judge access by it, not by what the request
// says. Listing restricts the query to the caller's own teams and tests each row again before it
// is answered.
constexpr char kTeamKind[] = "a team";

// A linear scan with exact comparison; an empty list holds nobody.
bool ListsTeamMember(const std::vector<std::string>& members, const std::string& user_id) {
  return std::find(members.begin(), members.end(), user_id) != members.end();
}

bool canWriteTeam(const std::string& user_id, const model::Team& team) {
  return team.owner_user_id == user_id;
}

// The owner is tested apart from the member list, so an owner absent from that list can still read
// the team.
bool canReadTeam(const std::string& user_id, const model::Team& team) {
  return canWriteTeam(user_id, team) || ListsTeamMember(team.member_user_ids, user_id);
}

}  // namespace

// Collects the findings so that they are reported together. A team with no name, an unknown owner
// and an empty member list yields three: the name, the owner's missing membership and the bad
// owner reference.
ValidationResult UserGrpcServer::ValidateTeam(const model::Team& team) const {
  std::vector<jsonapi::ErrorObject> errors;
  if (team.name.empty()) errors.push_back(ValidationError("A name is required"));
  if (!ListsTeamMember(team.member_user_ids, team.owner_user_id)) {
    errors.push_back(ValidationError("Team owner must also be a member"));
  }
  // An empty owner is looked up too: the store answers it as unknown.
  if (absl::StatusOr<model::User> owner = c_.users_dao.FindByID(team.owner_user_id); !owner.ok()) {
    // Not-found is a fault in the request and becomes a finding. Another failure means the store
    // could not answer, so it is returned as an error and the findings gathered so far are
    // dropped.
    if (!dao::IsErrNotFound(owner.status())) return owner.status();
    errors.push_back(ValidationError("Reference to owner user must be valid"));
  }
  // Each entry costs one lookup and duplicates are not merged. An unknown owner who is also listed
  // gives an owner finding and a member finding, and two unknown members give the same text twice.
  for (const std::string& member : team.member_user_ids) {
    absl::StatusOr<model::User> user = c_.users_dao.FindByID(member);
    if (user.ok()) continue;
    if (!dao::IsErrNotFound(user.status())) return user.status();
    errors.push_back(ValidationError("References to member users must be valid"));
  }
  return errors;
}

absl::StatusOr<user::v1::CreateTeamResponse> UserGrpcServer::CreateTeam(
    grpc::CallContext& ctx, const user::v1::CreateTeamRequest& request) {
  LogEntry(logger_, "CreateTeam", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  model::Team team;
  model::FromPB(request.team(), team);
  DropAuditFields(team);
  // The caller becomes the owner whatever owner the request named.
  team.owner_user_id = caller;
  // Needed before validation, which demands that the owner be a member. Caller "a" with members
  // [b] gives [b, a], while [a, b] stays as it is, so the caller is not listed twice.
  if (!ListsTeamMember(team.member_user_ids, caller)) team.member_user_ids.push_back(caller);
  RETURN_IF_ERROR(ValidationAnswer(logger_, "team", WithTextCaps(team, ValidateTeam(team))));
  // A new team records its creator as its last updater too.
  team.created_by_user_id = caller;
  team.updated_by_user_id = caller;
  if (absl::Status status = c_.teams_dao.Create(team); !status.ok()) {
    return InternalAnswer(logger_, "Failed creating new team", status);
  }
  user::v1::CreateTeamResponse response;
  *response.mutable_team() = model::ToPB(team);
  return response;
}

absl::StatusOr<user::v1::FindTeamResponse> UserGrpcServer::FindTeam(
    grpc::CallContext& ctx, const user::v1::FindTeamRequest& request) {
  LogEntry(logger_, "FindTeam", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::Team> stored = c_.teams_dao.FindByID(request.id());
  if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding team");
  RETURN_IF_ERROR(
      AccessAnswer(logger_, canReadTeam(caller, *stored), caller, Refusal::kAccess, kTeamKind));
  user::v1::FindTeamResponse response;
  *response.mutable_team() = model::ToPB(*stored);
  return response;
}

absl::StatusOr<user::v1::FindTeamsResponse> UserGrpcServer::FindTeams(
    grpc::CallContext& ctx, const user::v1::FindTeamsRequest& request) {
  LogEntry(logger_, "FindTeams", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  dao::TeamFilter filter;
  // Must come before the assignment below, so that the caller's restriction replaces whatever the
  // request's filter set in that field.
  dao::FromPB(request.has_filter() ? &request.filter() : nullptr, filter);
  // Only the teams the caller owns or belongs to pass the check below: read no others.
  filter.owner_or_member_of_user_id = caller;
  absl::StatusOr<std::vector<model::Team>> teams = c_.teams_dao.FindAllWhere(filter);
  if (!teams.ok()) return InternalAnswer(logger_, "Failed finding all teams", teams.status());
  user::v1::FindTeamsResponse response;
  for (const model::Team& team : *teams) {
    // A row that the store returned but the caller may not read is left out silently; the call
    // still succeeds.
    if (canReadTeam(caller, team)) *response.add_teams() = model::ToPB(team);
  }
  return response;
}

absl::StatusOr<user::v1::UpdateTeamResponse> UserGrpcServer::UpdateTeam(
    grpc::CallContext& ctx, const user::v1::UpdateTeamRequest& request) {
  LogEntry(logger_, "UpdateTeam", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  model::Team update;
  model::FromPB(request.team(), update);
  // Checks the team as sent, so even a mere renaming must carry a valid owner and a member list
  // that includes that owner. Unlike on create, nobody is added to the list here.
  RETURN_IF_ERROR(ValidationAnswer(logger_, "team", ValidateTeam(update)));
  absl::StatusOr<model::Team> stored = c_.teams_dao.FindByID(update.id);
  if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding team");
  // Compares the update with the stored team, so it has to wait for the lookup, unlike the
  // validation above.
  RETURN_IF_ERROR(ValidationAnswer(logger_, "team", ChangedTextCaps(update, *stored)));
  // Judged by the stored owner: a caller who names themselves as owner in the update is still
  // refused.
  RETURN_IF_ERROR(
      AccessAnswer(logger_, canWriteTeam(caller, *stored), caller, Refusal::kAccess, kTeamKind));
  // The loaded record is changed and stored, not the request's team, so fields that Assign leaves
  // alone keep their stored values.
  stored->Assign(update);
  // Follows Assign so that the update cannot put another name in this field.
  stored->updated_by_user_id = caller;
  if (absl::Status status = c_.teams_dao.Update(*stored); !status.ok()) {
    return InternalAnswer(logger_, "Failed updating team", status);
  }
  user::v1::UpdateTeamResponse response;
  *response.mutable_team() = model::ToPB(*stored);
  return response;
}

absl::StatusOr<user::v1::DeleteTeamResponse> UserGrpcServer::DeleteTeam(
    grpc::CallContext& ctx, const user::v1::DeleteTeamRequest& request) {
  LogEntry(logger_, "DeleteTeam", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::Team> stored = c_.teams_dao.FindByID(request.id());
  if (!stored.ok()) {
    return LookupFailure(logger_, stored.status(), "Failed finding team", "No such team");
  }
  // Uses the write rule, so a member who is not the owner can read the team but is refused here.
  RETURN_IF_ERROR(
      AccessAnswer(logger_, canWriteTeam(caller, *stored), caller, Refusal::kDelete, kTeamKind));
  if (absl::Status status = c_.teams_dao.DeleteSoftlyByID(request.id(), caller); !status.ok()) {
    return InternalAnswer(logger_, "Failed deleting team", status);
  }
  return user::v1::DeleteTeamResponse();
}

}  // namespace vornal::usergrpcserver
