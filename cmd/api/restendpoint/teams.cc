/*
 * Serves the listing, creation, reading, replacement and deletion of teams over REST through the
 * user service. A write decodes the team from the body, fixes the fields the server decides,
 * validates the result and only then sends it, so validation sees the same team that is stored.
 * Creation takes the owner from the caller, while an update takes only the id from the path. Reads
 * and writes share one conversion for the answered team.
 */
#include <algorithm>
#include <string>

#include "cmd/api/restendpoint/authorization_middleware.h"
#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/restendpoint/validation_answer.h"
#include "cmd/api/storage/dao/team_filter.h"
#include "cmd/api/storage/model/team.h"
#include "cmd/api/storage/model/team_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::restendpoint {
namespace {

constexpr char kCreateTeamEnvelope[] = "CreateTeamRequestType";
constexpr char kUpdateTeamEnvelope[] = "UpdateTeamRequestType";

// The teams the caller owns, by name: a team the caller is only a member of is not listed
// (it is still read by identifier).
user::v1::TeamFilter parseTeamFilter(const http::Request& request) {
  dao::TeamFilter filter;
  // Without a current user the owner is left unset in the filter. The name is read from the query
  // in either case.
  if (const std::string* caller = AuthorizationMiddleware::CurrentUserID(request)) {
    filter.owner_user_id = *caller;
  }
  // The filter is assembled in the storage type and converted at the end, so the mapping to the
  // message stays in dao::ToPB.
  filter.name = FilterValue(request.Query(), "name");
  return dao::ToPB(filter);
}

// Shared by creation and update so that both apply the same check and answer with the same texts.
// A false result means the caller must return at once, as the writer was already handed over for
// the answer.
bool ValidTeam(const log::Logger& logger, const usergrpcserver::UserGrpcServer& users,
               http::ResponseWriter& writer, const model::Team& team) {
  return PassesValidation(logger, writer, users.ValidateTeam(team), "Failure validating team",
                          "Team validation failed");
}

// The message type is converted in one place, so created, read and updated teams are answered
// alike.
model::Team AnsweredTeam(const user::v1::Team& message) {
  model::Team team;
  model::FromPB(message, team);
  return team;
}

}  // namespace

void RestEndpoint::registerTeamRoutes(http::Router& v1) {
  v1.Handle("/teams", bind(&RestEndpoint::getTeams)).Methods({"GET"});
  v1.Handle("/teams", bind(&RestEndpoint::postTeam)).Methods({"POST"});
  v1.Handle("/teams/{id}", bind(&RestEndpoint::deleteTeam)).Methods({"DELETE"});
  v1.Handle("/teams/{id}", bind(&RestEndpoint::getTeam)).Methods({"GET"});
  v1.Handle("/teams/{id}", bind(&RestEndpoint::putTeam)).Methods({"PUT"});
}

void RestEndpoint::getTeams(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getTeams()", {{"query", QueryText(request)}});
  user::v1::FindTeamsRequest find;
  *find.mutable_filter() = parseTeamFilter(request);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindTeamsResponse> found = user_grpc_server_.FindTeams(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.List("teams", model::TeamsFromPB(found->teams()));
  SendEnvelope(logger_, writer, 0, answer);
}

// The caller owns the new team and is among its members.
void RestEndpoint::postTeam(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("postTeam()");
  model::Team team;
  if (!DecodeBodyRecord(logger_, request, writer, "team", kCreateTeamEnvelope, "team", team)) {
    return;
  }
  // The owner in the body is overwritten with the caller, so a team cannot be created in another
  // user's name. This runs before validation, which therefore checks the final owner and members.
  if (const std::string* caller = AuthorizationMiddleware::CurrentUserID(request)) {
    team.owner_user_id = *caller;
    // The search keeps the caller from being listed twice. For caller "a", members ["b"] become
    // ["b", "a"], while ["a", "b"] stay as they are.
    if (std::find(team.member_user_ids.begin(), team.member_user_ids.end(), *caller) ==
        team.member_user_ids.end()) {
      team.member_user_ids.push_back(*caller);
    }
  }
  if (!ValidTeam(logger_, user_grpc_server_, writer, team)) return;
  user::v1::CreateTeamRequest create;
  *create.mutable_team() = model::ToPB(team);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::CreateTeamResponse> created =
      user_grpc_server_.CreateTeam(ctx.get(), create);
  if (!created.ok()) return RespondWithError(writer, created.status());
  Envelope answer;
  // The service's version of the team is answered, so the client sees the record as it was
  // returned from creation.
  answer.Record("team", AnsweredTeam(created->team()));
  SendEnvelope(logger_, writer, 201, answer);
}

void RestEndpoint::deleteTeam(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("deleteTeam()", {{"id", id}});
  user::v1::DeleteTeamRequest del;
  del.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::DeleteTeamResponse> deleted =
      user_grpc_server_.DeleteTeam(ctx.get(), del);
  // The error is answered before any status is written. Status 204 has no body, so no envelope
  // follows.
  if (!deleted.ok()) return RespondWithError(writer, deleted.status());
  writer.WriteHeader(204);
}

void RestEndpoint::getTeam(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getTeam()", {{"id", id}});
  user::v1::FindTeamRequest find;
  // Only the id is sent, with no owner filter as in getTeams. The service decides from the call
  // context whether the caller may read the team.
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindTeamResponse> found = user_grpc_server_.FindTeam(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.Record("team", AnsweredTeam(found->team()));
  SendEnvelope(logger_, writer, 0, answer);
}

// The body is the whole team: owner and members as sent.
void RestEndpoint::putTeam(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("putTeam()", {{"id", id}});
  model::Team team;
  if (!DecodeBodyRecord(logger_, request, writer, "team", kUpdateTeamEnvelope, "team", team)) {
    return;
  }
  // The path names the team to change, whatever id the body holds. A PUT to "/teams/a" with id "b"
  // in the body updates "a". Setting it before ValidTeam matters, because validation would
  // otherwise look at another id than the update does.
  team.id = id;
  if (!ValidTeam(logger_, user_grpc_server_, writer, team)) return;
  // Unlike creation, nothing is added to the members or the owner here. A client that leaves a
  // member out of the body sends a team without that member.
  user::v1::UpdateTeamRequest update;
  *update.mutable_team() = model::ToPB(team);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::UpdateTeamResponse> updated =
      user_grpc_server_.UpdateTeam(ctx.get(), update);
  if (!updated.ok()) return RespondWithError(writer, updated.status());
  Envelope answer;
  answer.Record("team", AnsweredTeam(updated->team()));
  SendEnvelope(logger_, writer, 200, answer);
}

}  // namespace vornal::restendpoint
