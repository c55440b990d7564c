/*
 * Serves the REST routes for lambdas by turning each HTTP request into a call on user_grpc_server_
 * and its response into a JSON envelope. Every handler wraps the request in a RequestCallContext
 * for that call and hands a failed status to RespondWithError. The two handlers that write first
 * decode the body, then validate the record, and only then build the service request. When
 * decoding or validation returns false the handler just returns, so the answer for those cases is
 * left to the helper that was given the writer.
 */
#include <optional>
#include <string>

#include "cmd/api/restendpoint/authorization_middleware.h"
#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/restendpoint/validation_answer.h"
#include "cmd/api/storage/model/lambda.h"
#include "cmd/api/storage/model/lambda_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::restendpoint {
namespace {

// The verified caller of `request`, whose share of the sandboxes its script check takes.
std::string LambdaCallerOf(const http::Request& request) {
  // CurrentUserID may yield a null pointer. That becomes an empty string here, so ValidateLambda
  // still runs and receives an empty caller.
  const std::string* caller = AuthorizationMiddleware::CurrentUserID(request);
  return caller == nullptr ? std::string() : *caller;
}

// Passed to DecodeBodyRecord as the envelope name of each kind of body. These begin in lower case,
// unlike the linked-account names, so one cannot be derived from the other.
constexpr char kCreateLambdaEnvelope[] = "createLambdaRequestType";
constexpr char kPutLambdaEnvelope[] = "putLambdaRequestType";

// Used on the lambda in the service's response, so a client sees the record as the service
// returned it and not an echo of its own body.
model::Lambda AnsweredLambda(const user::v1::Lambda& message) {
  model::Lambda record;
  (void)model::FromPB(message, record);  // always OK
  return record;
}

// Each filter member only when its parameter occurs exactly once; an empty value is "{{nil}}".
user::v1::LambdaFilter parseLambdaFilter(const http::QueryValues& query) {
  // Starts with no member set, and a parameter without a usable value leaves its member unset.
  // With ownerTeam=t1 as the sole parameter, only owner_team_id is set.
  user::v1::LambdaFilter filter;
  if (auto v = FilterValue(query, "name")) filter.set_name(*v);
  if (auto v = FilterValue(query, "ownerGroup")) filter.set_owner_group_id(*v);
  if (auto v = FilterValue(query, "ownerTeam")) filter.set_owner_team_id(*v);
  if (auto v = FilterValue(query, "ownerUser")) filter.set_owner_user_id(*v);
  if (auto v = FilterValue(query, "triggerType")) filter.set_trigger_type_id(*v);
  return filter;
}

}  // namespace

// The same path is registered once per HTTP method. The name in {id} has to match the "id" that
// the handlers pass to PathVar.
void RestEndpoint::registerLambdaRoutes(http::Router& v1) {
  v1.Handle("/lambdas", bind(&RestEndpoint::getLambdas)).Methods({"GET"});
  v1.Handle("/lambdas", bind(&RestEndpoint::postLambda)).Methods({"POST"});
  v1.Handle("/lambdas/{id}", bind(&RestEndpoint::deleteLambda)).Methods({"DELETE"});
  v1.Handle("/lambdas/{id}", bind(&RestEndpoint::getLambda)).Methods({"GET"});
  v1.Handle("/lambdas/{id}", bind(&RestEndpoint::putLambda)).Methods({"PUT"});
}

void RestEndpoint::getLambdas(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getLambdas()", {{"query", QueryText(request)}});
  user::v1::FindLambdasRequest find;
  *find.mutable_filter() = parseLambdaFilter(request.Query());
  // Kept as a named local because the call below works on the context it holds, which must live
  // until the call returns.
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindLambdasResponse> found =
      user_grpc_server_.FindLambdas(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.List("lambdas", model::LambdasFromPB(found->lambdas()));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::postLambda(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("postLambda()");
  model::Lambda record;
  if (!DecodeBodyRecord(logger_, request, writer, "lambda", kCreateLambdaEnvelope, "lambda",
                        record)) {
    return;
  }
  // Runs before any service request is built, so a rejected record never reaches CreateLambda.
  if (!PassesValidation(logger_, writer,
                        user_grpc_server_.ValidateLambda(record, LambdaCallerOf(request)),
                        "Failure validating lambda", "Lambda validation failed")) {
    return;
  }
  user::v1::CreateLambdaRequest create;
  *create.mutable_lambda() = model::ToPB(record);
  RequestCallContext ctx(request);
  // Records the script text that has just passed validation, under a key the service defines. It
  // must follow the check, and record.script must not change in between, or the value would no
  // longer be the text that was checked. WithValue returns a context, so the result is assigned
  // back for CreateLambda to receive it.
  ctx.get() = ctx.get().WithValue(usergrpcserver::kCheckedLambdaScriptKey, record.script);
  absl::StatusOr<user::v1::CreateLambdaResponse> created =
      user_grpc_server_.CreateLambda(ctx.get(), create);
  if (!created.ok()) return RespondWithError(writer, created.status());
  Envelope answer;
  answer.Record("lambda", AnsweredLambda(created->lambda()));
  SendEnvelope(logger_, writer, 201, answer);
}

void RestEndpoint::deleteLambda(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("deleteLambda()", {{"id", id}});
  user::v1::DeleteLambdaRequest del;
  del.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::DeleteLambdaResponse> deleted =
      user_grpc_server_.DeleteLambda(ctx.get(), del);
  if (!deleted.ok()) return RespondWithError(writer, deleted.status());
  // A successful delete answers with the status alone; nothing from the response message is sent.
  writer.WriteHeader(204);
}

void RestEndpoint::getLambda(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getLambda()", {{"id", id}});
  user::v1::FindLambdaRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindLambdaResponse> found =
      user_grpc_server_.FindLambda(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.Record("lambda", AnsweredLambda(found->lambda()));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::putLambda(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("putLambda()", {{"id", id}});
  model::Lambda record;
  if (!DecodeBodyRecord(logger_, request, writer, "lambda", kPutLambdaEnvelope, "lambda", record)) {
    return;
  }
  // The identifier in the path wins over whatever the body held: a PUT to /lambdas/a with another
  // id in its body still updates a. It is set before validation and ToPB so that both see the
  // final id.
  record.id = id;
  if (!PassesValidation(logger_, writer,
                        user_grpc_server_.ValidateLambda(record, LambdaCallerOf(request)),
                        "Failure validating lambda", "Lambda validation failed")) {
    return;
  }
  user::v1::UpdateLambdaRequest update;
  *update.mutable_lambda() = model::ToPB(record);
  RequestCallContext ctx(request);
  // As in postLambda, the checked script travels in the context, and it must be the same text that
  // ToPB copied into the update.
  ctx.get() = ctx.get().WithValue(usergrpcserver::kCheckedLambdaScriptKey, record.script);
  absl::StatusOr<user::v1::UpdateLambdaResponse> updated =
      user_grpc_server_.UpdateLambda(ctx.get(), update);
  if (!updated.ok()) return RespondWithError(writer, updated.status());
  Envelope answer;
  answer.Record("lambda", AnsweredLambda(updated->lambda()));
  SendEnvelope(logger_, writer, 200, answer);
}

}  // namespace vornal::restendpoint
