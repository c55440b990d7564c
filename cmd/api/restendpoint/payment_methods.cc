// Payment methods. Card numbers, security codes and countries only pass through on the way to
// the billing provider: no line here logs a body or a card attribute, and every answer carries
// those three as empty texts.

#include <optional>
#include <string>
#include <vector>

#include "cmd/api/restendpoint/authorization_middleware.h"
#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/restendpoint/validation_answer.h"
#include "cmd/api/storage/model/payment_method.h"
#include "cmd/api/storage/model/payment_method_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::restendpoint {
namespace {

constexpr char kCreatePaymentMethodEnvelope[] = "createPaymentMethodRequestType";
constexpr char kPutPaymentMethodEnvelope[] = "putPaymentMethodRequestType";

model::PaymentMethod AnsweredPaymentMethod(const user::v1::PaymentMethod& message) {
  model::PaymentMethod payment_method;
  model::FromPB(message, payment_method);
  payment_method.card_number.clear();
  payment_method.card_cvc.clear();
  payment_method.card_country.clear();
  return payment_method;
}

std::string PaymentMethodCaller(const http::Request& request) {
  const std::string* caller = AuthorizationMiddleware::CurrentUserID(request);
  return caller == nullptr ? std::string() : *caller;
}

}  // namespace

void RestEndpoint::registerPaymentMethodRoutes(http::Router& v1) {
  v1.Handle("/paymentMethods", bind(&RestEndpoint::getPaymentMethods)).Methods({"GET"});
  v1.Handle("/paymentMethods", bind(&RestEndpoint::postPaymentMethod)).Methods({"POST"});
  v1.Handle("/paymentMethods/{id}", bind(&RestEndpoint::deletePaymentMethod)).Methods({"DELETE"});
  v1.Handle("/paymentMethods/{id}", bind(&RestEndpoint::getPaymentMethod)).Methods({"GET"});
  v1.Handle("/paymentMethods/{id}", bind(&RestEndpoint::putPaymentMethod)).Methods({"PUT"});
}

// Reads no parameter: the caller's payment methods. Works without billing configured.
void RestEndpoint::getPaymentMethods(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getPaymentMethods()", {{"query", QueryText(request)}});
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindPaymentMethodsResponse> found =
      user_grpc_server_.FindPaymentMethods(ctx.get(), user::v1::FindPaymentMethodsRequest());
  if (!found.ok()) return RespondWithError(writer, found.status());
  std::vector<model::PaymentMethod> payment_methods;
  payment_methods.reserve(found->payment_methods_size());
  for (const user::v1::PaymentMethod& message : found->payment_methods()) {
    payment_methods.push_back(AnsweredPaymentMethod(message));
  }
  Envelope answer;
  answer.List("paymentMethods", payment_methods);
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::postPaymentMethod(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("postPaymentMethod()");
  std::optional<absl::StatusOr<nlohmann::json>> body = ReadJsonBody(logger_, request, writer);
  if (!body.has_value()) return;
  if (!body->ok()) return SendDecodeFailure(logger_, writer, "payment method", body->status());
  absl::StatusOr<const nlohmann::json*> member =
      EnvelopeMember(**body, "paymentMethod", kCreatePaymentMethodEnvelope);
  if (!member.ok()) return SendDecodeFailure(logger_, writer, "payment method", member.status());
  // Without a card there is nothing to create: a missing member is the client's fault.
  if (*member == nullptr || (*member)->is_null()) {
    const absl::Status missing = absl::InvalidArgumentError("A paymentMethod is required");
    LogDecodeFailure(logger_, "payment method", missing);
    return SendBadRequestError(logger_, writer, std::string(missing.message()));
  }
  model::PaymentMethod payment_method;
  model::json_internal::DecodeState state;
  model::ReadJsonRecord(**member, payment_method, model::FieldPath{.name = "paymentMethod"}, state);
  if (!state.status.ok()) return SendDecodeFailure(logger_, writer, "payment method", state.status);

  const std::string caller = PaymentMethodCaller(request);
  // The store gives the record a new identifier, whatever the body named.
  payment_method.id.clear();
  payment_method.created_by_user_id = caller;
  payment_method.user_id = caller;
  if (!PassesValidation(logger_, writer,
                        user_grpc_server_.ValidatePaymentMethod(payment_method, caller),
                        "Failure validating payment method", "Payment method validation failed")) {
    return;
  }
  user::v1::CreatePaymentMethodRequest create;
  *create.mutable_payment_method() = model::ToRequestPB(payment_method);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::CreatePaymentMethodResponse> created =
      user_grpc_server_.CreatePaymentMethod(ctx.get(), create);
  if (!created.ok()) return RespondWithError(writer, created.status());
  Envelope answer;
  answer.Record("paymentMethod", AnsweredPaymentMethod(created->payment_method()));
  SendEnvelope(logger_, writer, 201, answer);
}

void RestEndpoint::deletePaymentMethod(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("deletePaymentMethod()", {{"id", id}});
  user::v1::DeletePaymentMethodRequest del;
  del.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::DeletePaymentMethodResponse> deleted =
      user_grpc_server_.DeletePaymentMethod(ctx.get(), del);
  if (!deleted.ok()) return RespondWithError(writer, deleted.status());
  writer.WriteHeader(204);
}

void RestEndpoint::getPaymentMethod(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getPaymentMethod()", {{"id", id}});
  user::v1::FindPaymentMethodRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindPaymentMethodResponse> found =
      user_grpc_server_.FindPaymentMethod(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.Record("paymentMethod", AnsweredPaymentMethod(found->payment_method()));
  SendEnvelope(logger_, writer, 0, answer);
}

// Only "default" is taken by the update.
void RestEndpoint::putPaymentMethod(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("putPaymentMethod()", {{"id", id}});
  model::PaymentMethod payment_method;
  if (!DecodeBodyRecord(logger_, request, writer, "paymentMethod", kPutPaymentMethodEnvelope,
                        "payment method", payment_method)) {
    return;
  }
  payment_method.id = id;
  if (!PassesValidation(
          logger_, writer,
          user_grpc_server_.ValidatePaymentMethod(payment_method, PaymentMethodCaller(request)),
          "Failure validating payment method", "")) {
    return;
  }
  user::v1::UpdatePaymentMethodRequest update;
  *update.mutable_payment_method() = model::ToPB(payment_method);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::UpdatePaymentMethodResponse> updated =
      user_grpc_server_.UpdatePaymentMethod(ctx.get(), update);
  if (!updated.ok()) return RespondWithError(writer, updated.status());
  Envelope answer;
  answer.Record("paymentMethod", AnsweredPaymentMethod(updated->payment_method()));
  SendEnvelope(logger_, writer, 200, answer);
}

}  // namespace vornal::restendpoint
