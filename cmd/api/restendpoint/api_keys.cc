/*
 * Serves the API key routes by turning each HTTP request into a protobuf request, passing it to
 * user_grpc_server_ and translating the result back into an HTTP answer. The handlers share one
 * path: fill the request message, build a RequestCallContext, make the call, and stop at the first
 * failed status. Successful reads and creation convert the protobuf record to its model form and
 * send it in an Envelope, while deletion answers with a bare status. Listing also depends on the
 * credential gate having run first, because it takes the caller's identifier from the request
 * value the gate records.
 */
#include <string>

#include "absl/strings/str_format.h"
#include "cmd/api/restendpoint/authorization_middleware.h"
#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/storage/model/api_key_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::restendpoint {
namespace {

constexpr char kCreateApiKeyEnvelope[] = "createApiKeyRequestType";

}  // namespace

// Paths are relative to the router passed in. postApiKey writes "/v1/apiKeys/" into its Location
// header, so that router has to be mounted at "/v1" for the link to lead back to getApiKey.
void RestEndpoint::registerApiKeyRoutes(http::Router& v1) {
  v1.Handle("/apiKeys", bind(&RestEndpoint::getApiKeys)).Methods({"GET"});
  v1.Handle("/apiKeys", bind(&RestEndpoint::postApiKey)).Methods({"POST"});
  v1.Handle("/apiKeys/{id}", bind(&RestEndpoint::deleteApiKey)).Methods({"DELETE"});
  v1.Handle("/apiKeys/{id}", bind(&RestEndpoint::getApiKey)).Methods({"GET"});
}

void RestEndpoint::getApiKeys(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getApiKeys()");
  user::v1::FindApiKeysRequest find;
  // CurrentUserID answers null when no credential was verified. The filter is then left unset,
  // which differs from a filter holding an empty identifier.
  if (const std::string* caller = AuthorizationMiddleware::CurrentUserID(request)) {
    find.mutable_filter()->set_created_by_user_id(*caller);
  }
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindApiKeysResponse> found =
      user_grpc_server_.FindApiKeys(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.List("apiKeys", model::ApiKeysFromPB(found->api_keys()));
  SendEnvelope(logger_, writer, 0, answer);
}

// No field on the entry line and none logged after it: the answer carries the new key's value.
void RestEndpoint::postApiKey(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("postApiKey()");
  model::ApiKey api_key;
  if (!DecodeBodyRecord(logger_, request, writer, "apiKey", kCreateApiKeyEnvelope, "API Key",
                        api_key)) {
    // Nothing is written here on a failed decode: DecodeBodyRecord holds the writer, and the
    // refusal is left to it.
    return;
  }
  user::v1::CreateApiKeyRequest create;
  *create.mutable_api_key() = model::ToPB(api_key);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::CreateApiKeyResponse> created =
      user_grpc_server_.CreateApiKey(ctx.get(), create);
  if (!created.ok()) return RespondWithError(writer, created.status());
  // The answer is built from the record the server returned, not from the decoded body, because
  // the Location header needs the identifier of the created key.
  model::ApiKey answered;
  model::FromPB(created->api_key(), answered);
  // Must come before SendEnvelope, since headers have to be in place when the answer goes out. An
  // identifier "k1" gives "/v1/apiKeys/k1".
  writer.Header().Set("Location", absl::StrFormat("/v1/apiKeys/%s", answered.id));
  Envelope answer;
  answer.Record("apiKey", answered);
  SendEnvelope(logger_, writer, 201, answer);
}

void RestEndpoint::deleteApiKey(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("deleteApiKey()", {{"id", id}});
  user::v1::DeleteApiKeyRequest del;
  del.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::DeleteApiKeyResponse> deleted =
      user_grpc_server_.DeleteApiKey(ctx.get(), del);
  if (!deleted.ok()) return RespondWithError(writer, deleted.status());
  // A 204 answer carries no body, so no Envelope is built.
  writer.WriteHeader(204);
}

void RestEndpoint::getApiKey(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getApiKey()", {{"id", id}});
  user::v1::FindApiKeyRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindApiKeyResponse> found =
      user_grpc_server_.FindApiKey(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  model::ApiKey api_key;
  model::FromPB(found->api_key(), api_key);
  Envelope answer;
  answer.Record("apiKey", api_key);
  SendEnvelope(logger_, writer, 0, answer);
}

}  // namespace vornal::restendpoint
