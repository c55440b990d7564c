// The payment-method check and the five payment-method operations. The writes need metered
// billing (a StripeService); the reads do not. Creating a card reaches no payment provider:
// its counterpart at Stripe is made when a subscription first needs it.

#include "cmd/api/storage/dao/payment_methods_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/payment_method_pb.h"
#include "cmd/api/stripeutil/stripe_error.h"
#include "cmd/api/stripeutil/stripe_service.h"
#include "cmd/api/usergrpcserver/payment_quota.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

// Creates, finds, lists, updates and deletes the payment methods of the caller. The reads use only
// the store, while the writes first require a Stripe service. Much of the code guards the default
// flag: the first card gets it, the card that holds it can be neither deleted nor unset, and it
// moves by an update that marks another card. Such an update switches the default at Stripe before
// it changes any flag in the store. Steps that reach Stripe first take from the caller's
// per-minute allowance.
constexpr char kBillingDisabled[] = "Metered billing is disabled";
constexpr char kPaymentMethodKind[] = "a payment method";

// An unset message field reads as a default message, so the presence flag is what tells a missing
// payment method from an empty one.
absl::StatusOr<model::PaymentMethod> PaymentMethodOfRequest(
    bool has_payment_method, const user::v1::PaymentMethod& message) {
  if (!has_payment_method) return absl::InvalidArgumentError("A payment method is required");
  model::PaymentMethod record;
  model::FromPB(message, record);
  return record;
}

}  // namespace

// Changes the record as well as checking it, hence the non-const reference: callers must run it
// before they store or compare the default flag. It finds no validation errors of its own; the one
// failure it reports is a failed lookup, returned as a status.
ValidationResult UserGrpcServer::ValidatePaymentMethod(model::PaymentMethod& record,
                                                       const std::string& caller) const {
  absl::StatusOr<std::vector<model::PaymentMethod>> existing =
      c_.payment_methods_dao.FindAllByUserID(caller);
  if (!existing.ok()) return existing.status();
  // A user's first card is the default whatever the request says.
  if (existing->empty()) record.is_default = true;
  return std::vector<jsonapi::ErrorObject>();
}

absl::StatusOr<user::v1::CreatePaymentMethodResponse> UserGrpcServer::CreatePaymentMethod(
    grpc::CallContext& ctx, const user::v1::CreatePaymentMethodRequest& request) {
  LogEntry(logger_, "CreatePaymentMethod", request);
  // A null service means that billing is off. This comes before the caller is resolved, so every
  // create gets the same answer then, whoever calls.
  if (c_.stripe_service == nullptr) return absl::UnavailableError(kBillingDisabled);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(model::PaymentMethod record,
                   PaymentMethodOfRequest(request.has_payment_method(), request.payment_method()));
  RETURN_IF_ERROR(
      ValidationAnswer(logger_, "payment method", ValidatePaymentMethod(record, caller)));
  // Audit fields from the request go first, then the caller is set as creator. The user id is
  // overwritten too, so a card can't be created for someone else by naming them in the message.
  DropAuditFields(record);
  record.created_by_user_id = caller;
  record.user_id = caller;
  if (absl::Status status = c_.payment_methods_dao.Create(record); !status.ok()) {
    return InternalAnswer(logger_, "Failed creating new payment method", status);
  }
  user::v1::CreatePaymentMethodResponse response;
  *response.mutable_payment_method() = model::ToPB(record);
  return response;
}

absl::StatusOr<user::v1::DeletePaymentMethodResponse> UserGrpcServer::DeletePaymentMethod(
    grpc::CallContext& ctx, const user::v1::DeletePaymentMethodRequest& request) {
  LogEntry(logger_, "DeletePaymentMethod", request);
  if (c_.stripe_service == nullptr) return absl::UnavailableError(kBillingDisabled);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::PaymentMethod> stored = c_.payment_methods_dao.FindByID(request.id());
  if (!stored.ok()) {
    return LookupFailure(logger_, stored.status(), "Failed finding payment method",
                         "No such payment method");
  }
  RETURN_IF_ERROR(AccessAnswer(logger_, stored->created_by_user_id == caller, caller,
                               Refusal::kDelete, kPaymentMethodKind));
  // Another card has to be made the default first, by UpdatePaymentMethod. A user's only card,
  // being the default, therefore can't be deleted here.
  if (stored->is_default) {
    return absl::FailedPreconditionError("The default payment method may not be deleted");
  }
  // Taken after the local refusals and right before the Stripe call, so a deletion refused for
  // access or for the default flag uses up none of the allowance.
  RETURN_IF_ERROR(
      TakePaymentCall(c_.redis_client, logger_, caller, c_.payment_calls_per_user_per_min));
  // The card on file is detached only from the caller's own customer; a failure there does
  // not keep the record.
  if (absl::Status detached = c_.stripe_service->DetachPaymentMethodOfUser(*stored, caller);
      !detached.ok()) {
    // The caller is not told of this failure: the call goes on, and answers success if the store
    // deletion works.
    logger_.Error("Failed detaching payment method from customer at Stripe", {{"error", detached}});
  }
  if (absl::Status status = c_.payment_methods_dao.DeleteSoftlyByID(request.id(), caller);
      !status.ok()) {
    return InternalAnswer(logger_, "Failed deleting payment method", status);
  }
  return user::v1::DeletePaymentMethodResponse();
}

absl::StatusOr<user::v1::FindPaymentMethodResponse> UserGrpcServer::FindPaymentMethod(
    grpc::CallContext& ctx, const user::v1::FindPaymentMethodRequest& request) {
  LogEntry(logger_, "FindPaymentMethod", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::PaymentMethod> stored = c_.payment_methods_dao.FindByID(request.id());
  if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding payment method");
  RETURN_IF_ERROR(AccessAnswer(logger_, stored->created_by_user_id == caller, caller,
                               Refusal::kAccess, kPaymentMethodKind));
  user::v1::FindPaymentMethodResponse response;
  *response.mutable_payment_method() = model::ToPB(*stored);
  return response;
}

absl::StatusOr<user::v1::FindPaymentMethodsResponse> UserGrpcServer::FindPaymentMethods(
    grpc::CallContext& ctx, const user::v1::FindPaymentMethodsRequest& request) {
  LogEntry(logger_, "FindPaymentMethods", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  // The lookup is by the caller's own id and the request adds nothing to it, which is why there is
  // no access check per record as in FindPaymentMethod.
  absl::StatusOr<std::vector<model::PaymentMethod>> listed =
      c_.payment_methods_dao.FindAllByUserID(caller);
  if (!listed.ok()) {
    return InternalAnswer(logger_, "Failed finding all payment methods", listed.status());
  }
  user::v1::FindPaymentMethodsResponse response;
  *response.mutable_payment_methods() = model::PaymentMethodsToPB(*listed);
  return response;
}

absl::StatusOr<user::v1::UpdatePaymentMethodResponse> UserGrpcServer::UpdatePaymentMethod(
    grpc::CallContext& ctx, const user::v1::UpdatePaymentMethodRequest& request) {
  LogEntry(logger_, "UpdatePaymentMethod", request);
  if (c_.stripe_service == nullptr) return absl::UnavailableError(kBillingDisabled);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(model::PaymentMethod wanted,
                   PaymentMethodOfRequest(request.has_payment_method(), request.payment_method()));
  // Here the validation changes the wanted flag only when the store lists no card for the caller.
  RETURN_IF_ERROR(
      ValidationAnswer(logger_, "payment method", ValidatePaymentMethod(wanted, caller)));
  absl::StatusOr<model::PaymentMethod> stored = c_.payment_methods_dao.FindByID(wanted.id);
  if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding payment method");
  RETURN_IF_ERROR(AccessAnswer(logger_, stored->created_by_user_id == caller, caller,
                               Refusal::kAccess, kPaymentMethodKind));
  // Refuses only the step from default to not default. A card that is not the default and stays so
  // skips the block below, while one that is marked again as default goes through Stripe once
  // more.
  if (stored->is_default && !wanted.is_default) {
    return absl::FailedPreconditionError("A payment method may not be unset as the default");
  }
  if (wanted.is_default) {
    // Read before the allowance is taken and before Stripe is called, so a failing lookup ends the
    // update with nothing changed on either side.
    absl::StatusOr<std::vector<model::PaymentMethod>> listed =
        c_.payment_methods_dao.FindAllByUserID(caller);
    if (!listed.ok()) {
      return InternalAnswer(logger_, "Failed looking up payment methods", listed.status());
    }
    RETURN_IF_ERROR(
        TakePaymentCall(c_.redis_client, logger_, caller, c_.payment_calls_per_user_per_min));
    // Stripe first: a refusal there leaves every flag as it was, so the user keeps a default.
    if (absl::Status set = c_.stripe_service->SetPaymentMethodAsUserDefault(*stored, caller);
        !set.ok()) {
      logger_.Error("Failed setting payment method as default at Stripe", {{"error", set}});
      // An error that carries a Stripe refusal is answered as Unknown with Stripe's own message;
      // one without it, such as a failure on the way there, is answered as Internal.
      if (std::optional<stripeutil::StripeError> refusal = stripeutil::StripeErrorOf(set)) {
        return absl::UnknownError(refusal->message);
      }
      return absl::InternalError(set.message());
    }
    // Clears the flag on the other cards that hold it. With pm1 as the default and pm2 wanted, pm1
    // is written with the flag off, pm2 is skipped as the wanted card, and a pm3 without the flag
    // is not written at all. A failed write is logged and the loop goes on, because Stripe has
    // already switched.
    for (model::PaymentMethod& other : *listed) {
      if (other.id == wanted.id || !other.is_default) continue;
      other.is_default = false;
      other.updated_by_user_id = caller;
      if (absl::Status status = c_.payment_methods_dao.Update(other); !status.ok()) {
        logger_.Error("Failed unsetting default on existing payment method", {{"error", status}});
      }
    }
  }
  // Only the default flag is taken from the request; other fields that the client sent are ignored
  // and the stored values stay. The wanted card is written last, after the flags of the others
  // were cleared.
  stored->is_default = wanted.is_default;
  stored->updated_by_user_id = caller;
  if (absl::Status status = c_.payment_methods_dao.Update(*stored); !status.ok()) {
    return InternalAnswer(logger_, "Failed updating payment method", status);
  }
  user::v1::UpdatePaymentMethodResponse response;
  *response.mutable_payment_method() = model::ToPB(*stored);
  return response;
}

}  // namespace vornal::usergrpcserver
