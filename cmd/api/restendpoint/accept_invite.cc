// The acceptance link of an invite lies under the gate's anonymous prefix "/v1/acceptInvites":
// whoever follows it acts with the authority of the invite's creator, once.

#include <algorithm>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/settings/settings.h"
#include "cmd/api/storage/dao/invites_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/invite.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/grpc/call_context.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/http/url.h"
#include "internal/middleware/grpc_authorization_middleware.h"

namespace vornal::restendpoint {
namespace {

// Query escaping of a name or value: unreserved characters stay, a space becomes "+".
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte is taken as unsigned so that the shift below gives an index from 0 to 15 even for
  // bytes above 0x7F. "@" is 0x40 and becomes "%40"; a multi-byte UTF-8 character is escaped byte
  // by byte.
  for (unsigned char c : text) {
    if (absl::ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// The console's registration page for `invite_id`: the console URL's own query parameters
// are kept, the query is written in key order.
absl::StatusOr<std::string> RegistrationPageURL(std::string_view console_url,
                                                const std::string& invite_id) {
  // The result is sent in the Location header, where a line break would end the header early.
  // Reading the bytes as unsigned keeps those above 0x7F from comparing as less than a space.
  for (unsigned char c : console_url) {
    if (c < ' ' || c == 0x7f) {
      return absl::InvalidArgumentError("the console URL holds a control character");
    }
  }
  std::string_view base = console_url;
  std::string_view fragment;
  // The fragment is cut off before the query is looked for, because a "?" after the "#" belongs to
  // the fragment.
  if (size_t hash = base.find('#'); hash != std::string_view::npos) {
    fragment = base.substr(hash);
    base = base.substr(0, hash);
  }
  std::string_view raw_query;
  if (size_t mark = base.find('?'); mark != std::string_view::npos) {
    raw_query = base.substr(mark + 1);
    base = base.substr(0, mark);
  }
  // The decoded texts are dropped; only their validity matters here. The base is later copied in
  // its escaped form, and the query is decoded by ParseQuery.
  if (!http::PercentDecode(base, false).has_value() ||
      !http::PercentDecode(raw_query, true).has_value()) {
    return absl::InvalidArgumentError("the console URL holds a bad percent-escape");
  }
  http::QueryValues query = http::ParseQuery(raw_query);
  query["invite"] = {invite_id};
  std::string out = std::string(base) + "/register";
  // The first pair follows "?" and the later ones "&". A name with several values is written once
  // for each value.
  char separator = '?';
  for (const auto& [name, values] : query) {
    for (const std::string& value : values) {
      absl::StrAppend(&out, std::string(1, separator), QueryEscape(name), "=", QueryEscape(value));
      separator = '&';
    }
  }
  (void)fragment;  // a fragment belongs to the console's page, not to the registration link
  return out;
}

}  // namespace

void RestEndpoint::registerAcceptInviteRoutes(http::Router& v1) {
  v1.Handle("/acceptInvites/{id}", bind(&RestEndpoint::getAcceptInvite)).Methods({"GET"});
}

// Finds the invite, then either redirects the recipient to registration or completes the
// acceptance: join the team if the invite names one, delete the invite, answer with its
// identifier. The order matters, because the invite must last until the steps that depend on it
// have succeeded.
void RestEndpoint::getAcceptInvite(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  // The invite's identifier is what the link carries: whoever reads it can accept.
  logger_.Trace("getAcceptInvite()", {{"id", "***"}});
  // The invite store is optional, so its pointer is checked before use; without it the request is
  // answered as an internal error.
  if (invites_dao_ == nullptr) {
    logger_.Error("Failed looking up invite",
                  {{"error", absl::FailedPreconditionError("no invite store")}});
    return SendInternalServerError(logger_, writer);
  }
  // The store is read directly first because the creator's identifier is needed before any call to
  // the user service can be made in that user's name.
  absl::StatusOr<model::Invite> stored = invites_dao_->FindByID(id);
  if (!stored.ok()) {
    if (dao::IsErrNotFound(stored.status())) return SendNotFoundError(logger_, writer);
    logger_.Error("Failed looking up invite", {{"error", stored.status()}});
    return SendInternalServerError(logger_, writer);
  }
  // An accepted or withdrawn invite admits nobody again.
  if (stored->deleted_at.has_value()) return SendNotFoundError(logger_, writer);

  // The service calls below run with the invite's creator as the current user, since the request
  // itself comes without a signed-in one.
  grpc::CallContext ctx =
      grpc::CallContext().WithValue(middleware::kCurrentUserIDKey, stored->created_by_user_id);
  user::v1::FindInviteRequest find;
  find.set_id(id);
  absl::StatusOr<user::v1::FindInviteResponse> found = user_grpc_server_.FindInvite(ctx, find);
  if (!found.ok()) {
    if (found.status().code() == absl::StatusCode::kNotFound) {
      return SendNotFoundError(logger_, writer);
    }
    logger_.Error("Failed looking up invite", {{"error", found.status()}});
    return SendInternalServerError(logger_, writer);
  }
  const user::v1::Invite& invite = found->invite();

  absl::StatusOr<model::User> recipient = users_dao_.FindByEmail(invite.recipient_email());
  // An unknown address is a normal case, handled by the redirect below; any other lookup error
  // stops here.
  if (!recipient.ok() && !dao::IsErrNotFound(recipient.status())) {
    logger_.Error("Failed looking up user for invite", {{"error", recipient.status()}});
    return SendInternalServerError(logger_, writer);
  }
  // Someone without an account, or whose address is not confirmed yet, is sent to the registration
  // page. The handler returns before the team and the invite are touched, so the same link can be
  // followed again after registration.
  if (!recipient.ok() || !recipient->email_confirmed) {
    absl::StatusOr<std::string> location =
        RegistrationPageURL(settings::GetString("console-url"), invite.id());
    if (!location.ok()) {
      logger_.Error("Failed building the registration address", {{"error", location.status()}});
      return SendInternalServerError(logger_, writer);
    }
    writer.Header().Set("Location", *location);
    writer.WriteHeader(302);
    return;
  }

  // An invite without a team skips this block and is just deleted and acknowledged.
  if (!invite.team_id().empty()) {
    user::v1::FindTeamRequest find_team;
    find_team.set_id(invite.team_id());
    absl::StatusOr<user::v1::FindTeamResponse> team = user_grpc_server_.FindTeam(ctx, find_team);
    if (!team.ok()) {
      if (team.status().code() == absl::StatusCode::kNotFound) {
        return SendNotFoundError(logger_, writer);
      }
      logger_.Error("Failed looking up team", {{"error", team.status()}});
      return SendInternalServerError(logger_, writer);
    }
    // The update starts from a copy of the whole team just read, so the request carries its other
    // fields and present members along with the new one.
    user::v1::UpdateTeamRequest update;
    *update.mutable_team() = team->team();
    auto& members = *update.mutable_team()->mutable_member_user_ids();
    // A recipient who is already a member is not added twice. The update is sent in either case.
    if (std::find(members.begin(), members.end(), recipient->id) == members.end()) {
      members.Add(std::string(recipient->id));
    }
    absl::StatusOr<user::v1::UpdateTeamResponse> updated =
        user_grpc_server_.UpdateTeam(ctx, update);
    if (!updated.ok()) {
      logger_.Error("Failed updating team with new member", {{"error", updated.status()}});
      return SendInternalServerError(logger_, writer);
    }
  }

  // Deletion comes after the team update: if that update fails, the handler has already returned
  // and the invite remains for another try.
  user::v1::DeleteInviteRequest del;
  del.set_id(invite.id());
  if (absl::StatusOr<user::v1::DeleteInviteResponse> deleted =
          user_grpc_server_.DeleteInvite(ctx, del);
      !deleted.ok()) {
    logger_.Error("Failed deleting invite", {{"error", deleted.status()}});
  }
  SendIdAnswer(logger_, writer, "acceptInvite", id);
}

}  // namespace vornal::restendpoint
