// The confirmation link of the sign-up e-mail lies under the gate's anonymous prefix
// "/v1/confirmEmails": the path carries the mailed token, the only proof the link holds, so
// the token never reaches a log line.

#include <string>

#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/storage/dao/email_confirmation_tokens_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/storage/model/well_known_ids.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/grpc/call_context.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/middleware/grpc_authorization_middleware.h"

namespace vornal::restendpoint {
namespace {

constexpr char kLookupFailedText[] = "Failed looking up unregistered user";

}  // namespace

void RestEndpoint::registerConfirmEmailRoutes(http::Router& v1) {
  v1.Handle("/confirmEmails/{id}", bind(&RestEndpoint::getConfirmEmail)).Methods({"GET"});
}

void RestEndpoint::getConfirmEmail(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getConfirmEmail()");
  const std::string token(request.PathVar("id"));
  if (email_confirmation_tokens_dao_ == nullptr) {
    logger_.Error(kLookupFailedText,
                  {{"error", absl::FailedPreconditionError("no confirmation token store")}});
    return SendInternalServerError(logger_, writer);
  }
  absl::StatusOr<std::string> user_id = email_confirmation_tokens_dao_->Find(token);
  if (!user_id.ok()) {
    if (dao::IsErrNotFound(user_id.status())) return SendNotFoundError(logger_, writer);
    logger_.Error(kLookupFailedText, {{"error", user_id.status()}});
    return SendInternalServerError(logger_, writer);
  }
  confirmEmail(writer, token, *user_id);
}

void RestEndpoint::confirmEmail(http::ResponseWriter& writer, const std::string& token,
                                const std::string& user_id) const {
  logger_.Trace("confirmEmail()", {{"user", user_id}});
  absl::StatusOr<model::User> user = users_dao_.FindByID(user_id);
  if (!user.ok()) {
    if (dao::IsErrNotFound(user.status())) return SendNotFoundError(logger_, writer);
    logger_.Error(kLookupFailedText, {{"error", user.status()}});
    return SendInternalServerError(logger_, writer);
  }
  // Confirmation is one-way: a confirmed account stays as it is and is enrolled no second time.
  if (user->email_confirmed) return SendIdAnswer(logger_, writer, "confirmEmail", token);
  absl::StatusOr<bool> confirmed = users_dao_.SetEmailConfirmed(user->id);
  if (!confirmed.ok()) {
    if (dao::IsErrNotFound(confirmed.status())) return SendNotFoundError(logger_, writer);
    logger_.Error("Failed updating user after userID confirmed", {{"error", confirmed.status()}});
    return SendInternalServerError(logger_, writer);
  }
  // Of concurrent clicks only the one whose write confirmed the account enrols it.
  if (*confirmed) enrollInDefaultPlan(*user);
  SendIdAnswer(logger_, writer, "confirmEmail", token);
}

void RestEndpoint::enrollInDefaultPlan(const model::User& user) const {
  user::v1::CreateServiceInstanceRequest create;
  user::v1::ServiceInstance& instance = *create.mutable_service_instance();
  instance.set_owner_user_id(user.id);
  instance.set_service_id(model::kSystemsManagementServiceID);
  instance.set_plan_id(model::kSystemsManagementPlanID);
  instance.set_created_by_user_id(model::kAdminUserID);
  // The new account itself subscribes: the service makes the caller the instance's user.
  grpc::CallContext ctx = grpc::CallContext().WithValue(middleware::kCurrentUserIDKey, user.id);
  absl::StatusOr<user::v1::CreateServiceInstanceResponse> created =
      user_grpc_server_.CreateServiceInstance(ctx, create);
  if (!created.ok()) {
    logger_.Error("Failed enrolling new user in a default service plan",
                  {{"error", created.status()}});
    return;
  }
  logger_.Info("User enrolled in default service plan", {{"user", user.DisplayName()}});
}

}  // namespace vornal::restendpoint
