// Registration, the account read and the account read rule. A registration stores an
// unconfirmed account, records a single-use confirmation token for it, mails the link, joins
// the account to the teams of the caller's pending invites for its address and notifies the
// concierge. Unconfirmed accounts are invisible to reads and give way to the next registration
// of their user name or e-mail address.

#include <openssl/rand.h>

#include <array>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/email_confirmation_tokens_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/user_pb.h"
#include "cmd/api/storage/model/well_known_ids.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/email/mailbox.h"
#include "pkg/password/hashing_lane.h"
#include "pkg/password/password.h"
#include "pkg/stringarray/stringarray.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

// How long a confirmation link can be followed.
constexpr absl::Duration kConfirmationTokenTTL = absl::Hours(7 * 24);

// 16 bytes from the CSPRNG as 32 lower-case hexadecimal characters.
absl::StatusOr<std::string> NewConfirmationToken() {
  std::array<unsigned char, 16> bytes;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return absl::InternalError("the random number generator failed");
  }
  return absl::BytesToHexString(
      absl::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// bcrypt reads at most 72 bytes and stops at a NUL: such passwords are refused, never cut.
absl::Status CheckPasswordForm(const std::string& clear) {
  if (clear.size() > password::kMaxPasswordBytes) {
    return absl::InvalidArgumentError("bcrypt: password length exceeds 72 bytes");
  }
  if (clear.find('\0') != std::string::npos) {
    return absl::InvalidArgumentError("bcrypt: password contains a NUL byte");
  }
  return absl::OkStatus();
}

// What another user who shares a team or group may see of an account: who it is and where it
// belongs, nothing that reaches its mailbox or its billing. Made through the one conversion,
// so that it never shows more than the whole account would.
user::v1::Account PublicProfile(const model::User& account) {
  model::User profile;
  profile.id = account.id;
  profile.username = account.username;
  profile.first = account.first;
  profile.last = account.last;
  profile.team_ids = account.team_ids;
  profile.group_ids = account.group_ids;
  return model::ToPB(profile);
}

bool ListsID(const google::protobuf::RepeatedPtrField<std::string>& ids, const std::string& id) {
  for (const std::string& each : ids) {
    if (each == id) return true;
  }
  return false;
}

}  // namespace

ValidationResult UserGrpcServer::ValidateUser(const model::User& user) const {
  std::vector<jsonapi::ErrorObject> errors;
  if (user.email.empty()) {
    errors.push_back(ValidationError("An email address is required"));
  } else if (absl::StatusOr<email::Mailbox> mailbox = email::ParseMailbox(user.email);
             !mailbox.ok()) {
    errors.push_back(ValidationError(
        absl::StrCat("A valid email address is required (", mailbox.status().message(), ")")));
  }
  if (user.username.empty()) errors.push_back(ValidationError("A username is required"));
  if (user.first.empty()) errors.push_back(ValidationError("A first name is required"));
  if (user.last.empty()) errors.push_back(ValidationError("A last name is required"));
  return errors;
}

absl::StatusOr<bool> UserGrpcServer::canReadUser(const std::string& caller,
                                                 const model::User& account) const {
  if (account.id == caller) return true;
  ASSIGN_OR_RETURN(const model::User own, c_.users_dao.FindByID(caller));
  if (!stringarray::Intersection(own.team_ids, account.team_ids).empty()) return true;
  return !stringarray::Intersection(own.group_ids, account.group_ids).empty();
}

absl::Status UserGrpcServer::ClearUnconfirmedHolder(
    const absl::StatusOr<model::User>& holder) const {
  if (!holder.ok()) {
    if (dao::IsErrNotFound(holder.status())) return absl::OkStatus();
    return InternalAnswer(logger_, "Failure clearing out unconfirmed account", holder.status());
  }
  // Only a pending registration gives way. The seeded administrator and an account made by a
  // provider sign-in have no address to confirm and are live all the same: a stranger's
  // registration must not remove them. The store's unique index then refuses the new record.
  if (holder->email_confirmed || holder->id == model::kAdminUserID ||
      !holder->linked_account_ids.empty()) {
    return absl::OkStatus();
  }
  if (absl::Status status = c_.users_dao.DeleteByID(holder->id); !status.ok()) {
    return InternalAnswer(logger_, "Failure deleting previously stored user with unconfirmed email",
                          status);
  }
  return absl::OkStatus();
}

bool UserGrpcServer::JoinInvitedTeams(grpc::CallContext& ctx, const model::User& user) {
  user::v1::FindInvitesRequest find_invites;
  find_invites.mutable_filter()->set_recipient_email(user.email);
  absl::StatusOr<user::v1::FindInvitesResponse> invites = FindInvites(ctx, find_invites);
  if (!invites.ok()) {
    logger_.Error("Failed looking up pending invites", {{"error", invites.status()}});
    return false;
  }
  for (const user::v1::Invite& invite : invites->invites()) {
    if (invite.team_id().empty()) continue;
    user::v1::FindTeamRequest find_team;
    find_team.set_id(invite.team_id());
    absl::StatusOr<user::v1::FindTeamResponse> found = FindTeam(ctx, find_team);
    if (!found.ok()) {
      logger_.Error("Failed looking up team for pending invite", {{"error", found.status()}});
      continue;
    }
    const log::Logger join_logger = logger_.WithFields(
        {{"invite", invite.id()}, {"team", found->team().id()}, {"user", user.id}});
    if (!ListsID(found->team().member_user_ids(), user.id)) {
      user::v1::UpdateTeamRequest update;
      *update.mutable_team() = found->team();
      update.mutable_team()->add_member_user_ids(user.id);
      if (absl::StatusOr<user::v1::UpdateTeamResponse> updated = UpdateTeam(ctx, update);
          !updated.ok()) {
        join_logger.Info("Failed joining user to team", {{"error", updated.status()}});
      } else {
        join_logger.Info("Joined user to team");
      }
    }
    user::v1::DeleteInviteRequest remove;
    remove.set_id(invite.id());
    if (absl::StatusOr<user::v1::DeleteInviteResponse> removed = DeleteInvite(ctx, remove);
        !removed.ok()) {
      join_logger.Error("Failed deleting invite after accept", {{"error", removed.status()}});
    }
  }
  return !invites->invites().empty();
}

absl::StatusOr<user::v1::CreateAccountResponse> UserGrpcServer::CreateAccount(
    grpc::CallContext& ctx, const user::v1::CreateAccountRequest& request) {
  LogEntry(logger_, "CreateAccount", request);
  if (c_.mailer == nullptr) {
    logger_.Error(
        "No SMTP provider configured; unable to send welcome email; user is unable to register");
    return absl::UnavailableError("System is not configured to accept new account registrations");
  }
  // Only these fields come from the request: the lists of linked records are kept by the
  // stores of those records, and a chosen identifier could pick up references that a removed
  // account left behind. The account starts unconfirmed, in no team or group.
  model::User requested;
  model::FromPB(request.account(), requested);
  model::User user;
  user.email = requested.email;
  user.username = requested.username;
  user.first = requested.first;
  user.last = requested.last;
  user.role_ids = requested.role_ids;

  // A password that bcrypt cannot take whole is the caller's to change.
  if (absl::Status form = CheckPasswordForm(request.password()); !form.ok()) {
    logger_.Debug("Refusing a password bcrypt cannot take", {{"error", form}});
    return form;
  }
  // The checks that cost little come before the hash, which costs tens of milliseconds of a
  // core: a sign-up that cannot succeed never reaches it.
  RETURN_IF_ERROR(ValidationAnswer(logger_, "account", ValidateUser(user)));
  RETURN_IF_ERROR(ClearUnconfirmedHolder(c_.users_dao.FindByUsername(user.username)));
  RETURN_IF_ERROR(ClearUnconfirmedHolder(c_.users_dao.FindByEmail(user.email)));

  absl::StatusOr<std::string> hash = password::HashPasswordOnLane(ctx.peer(), request.password());
  if (!hash.ok()) {
    if (password::IsLaneFull(hash.status())) return hash.status();
    return InternalAnswer(logger_, "Failed encrypting password", hash.status());
  }
  user.password = model::Bytes(hash->begin(), hash->end());
  if (absl::Status status = c_.users_dao.Create(user); !status.ok()) {
    return InternalAnswer(logger_, "Failed creating new account", status);
  }

  absl::StatusOr<std::string> token = NewConfirmationToken();
  absl::Status recorded =
      token.ok() ? c_.email_confirmation_tokens_dao.Create(*token, user.id, kConfirmationTokenTTL)
                 : token.status();
  if (!recorded.ok()) {
    return InternalAnswer(logger_, "Failed recording email confirmation token", recorded);
  }
  absl::Status sent;
  if (c_.mail_queue != nullptr) {
    RETURN_IF_ERROR(queueConfirmEmail(user, *token, &sent));
  } else {
    sent = sendConfirmEmail(user, *token);
  }
  if (!sent.ok()) {
    return InternalAnswer(logger_, "Failed sending welcome email; user is unable to register",
                          sent);
  }
  logger_.Info("Welcome email sent", {{"user", user.id}});

  if (JoinInvitedTeams(ctx, user)) {
    absl::StatusOr<model::User> reloaded = c_.users_dao.FindByID(user.id);
    if (!reloaded.ok()) {
      return InternalAnswer(logger_, "Failed reloading user with updated teams", reloaded.status());
    }
    user = *std::move(reloaded);
  }

  user::v1::CreateAccountResponse response;
  *response.mutable_account() = model::ToPB(user);
  if (c_.mail_queue != nullptr) {
    queueNewUserNotificationEmail(user);
  } else if (absl::Status status = sendNewUserNotificationEmail(user); !status.ok()) {
    logger_.Error("Failed sending concierge a notification of new user", {{"error", status}});
  } else {
    logger_.Debug("New user registration notification email sent to concierge");
  }
  return response;
}

absl::StatusOr<user::v1::FindAccountResponse> UserGrpcServer::FindAccount(
    grpc::CallContext& ctx, const user::v1::FindAccountRequest& request) {
  LogEntry(logger_, "FindAccount", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  const std::string& id = request.id() == "me" ? caller : request.id();
  absl::StatusOr<model::User> account = c_.users_dao.FindByID(id);
  if (!account.ok()) return LookupFailure(logger_, account.status(), "Failed finding account");
  if (!account->email_confirmed) return absl::NotFoundError("No such account");
  RETURN_IF_ERROR(
      AccessAnswer(logger_, canReadUser(caller, *account), caller, Refusal::kAccess, "an account"));
  user::v1::FindAccountResponse response;
  // Membership is granted without the member's consent, so sharing a team or group shows the
  // public profile only.
  *response.mutable_account() = account->id == caller || caller == model::kAdminUserID
                                    ? model::ToPB(*account)
                                    : PublicProfile(*account);
  return response;
}

}  // namespace vornal::usergrpcserver
