/*
 * Serves the listing, creation, reading and deletion of SSH keys over REST by turning each request
 * into a call on the user service. A handler decodes what it needs, calls the service under a
 * context made from the request, and answers either the error or the converted record. Creation
 * also runs a validation between decoding and the call, and that order matters because the
 * validated record is the one stored. No route updates a key, so a change means deleting it and
 * creating another.
 */
#include <string>

#include "cmd/api/restendpoint/authorization_middleware.h"
#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/restendpoint/validation_answer.h"
#include "cmd/api/storage/model/ssh_key.h"
#include "cmd/api/storage/model/ssh_key_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::restendpoint {
namespace {

constexpr char kCreateSshKeyEnvelope[] = "createSshKeyRequestType";

}  // namespace

void RestEndpoint::registerSshKeyRoutes(http::Router& v1) {
  v1.Handle("/sshKeys", bind(&RestEndpoint::getSshKeys)).Methods({"GET"});
  v1.Handle("/sshKeys", bind(&RestEndpoint::postSshKey)).Methods({"POST"});
  v1.Handle("/sshKeys/{id}", bind(&RestEndpoint::deleteSshKey)).Methods({"DELETE"});
  v1.Handle("/sshKeys/{id}", bind(&RestEndpoint::getSshKey)).Methods({"GET"});
}

void RestEndpoint::getSshKeys(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getSshKeys()");
  user::v1::FindSshKeysRequest find;
  // The list is narrowed to the keys the caller created. The filter is touched only when the
  // request has a current user, so without one the request goes out with no filter set.
  if (const std::string* caller = AuthorizationMiddleware::CurrentUserID(request)) {
    find.mutable_filter()->set_created_by_user_id(*caller);
  }
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindSshKeysResponse> found =
      user_grpc_server_.FindSshKeys(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.List("sshKeys", model::SshKeysFromPB(found->ssh_keys()));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::postSshKey(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("postSshKey()");
  model::SshKey ssh_key;
  // On failure the handler stops here without writing an answer of its own, so ssh_key is used
  // below only once it has been decoded.
  if (!DecodeBodyRecord(logger_, request, writer, "sshKey", kCreateSshKeyEnvelope, "SSH Key",
                        ssh_key)) {
    return;
  }
  // Validation completes the key (fingerprint, the name from the comment); the completed
  // record is what is created.
  if (!PassesValidation(logger_, writer, user_grpc_server_.ValidateSshKey(ssh_key),
                        "Failure validating SSH Key", "SSH Key validation failed")) {
    return;
  }
  // Converting the key any earlier would send it without the fields validation adds.
  user::v1::CreateSshKeyRequest create;
  *create.mutable_ssh_key() = model::ToPB(ssh_key);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::CreateSshKeyResponse> created =
      user_grpc_server_.CreateSshKey(ctx.get(), create);
  if (!created.ok()) return RespondWithError(writer, created.status());
  // The created key is read back from the response, so the answer carries what the service
  // returned and not the local copy.
  model::SshKey answered;
  model::FromPB(created->ssh_key(), answered);
  Envelope answer;
  answer.Record("sshKey", answered);
  SendEnvelope(logger_, writer, 201, answer);
}

void RestEndpoint::deleteSshKey(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("deleteSshKey()", {{"id", id}});
  user::v1::DeleteSshKeyRequest del;
  // The id goes to the service as it stands in the path. Whether the key exists and may be deleted
  // is for the service to decide, and its refusal comes back as the error status handled below.
  del.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::DeleteSshKeyResponse> deleted =
      user_grpc_server_.DeleteSshKey(ctx.get(), del);
  if (!deleted.ok()) return RespondWithError(writer, deleted.status());
  writer.WriteHeader(204);
}

void RestEndpoint::getSshKey(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getSshKey()", {{"id", id}});
  user::v1::FindSshKeyRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindSshKeyResponse> found =
      user_grpc_server_.FindSshKey(ctx.get(), find);
  // The status is checked before the key is converted, since a failed result holds no response to
  // read.
  if (!found.ok()) return RespondWithError(writer, found.status());
  model::SshKey ssh_key;
  model::FromPB(found->ssh_key(), ssh_key);
  Envelope answer;
  answer.Record("sshKey", ssh_key);
  SendEnvelope(logger_, writer, 0, answer);
}

}  // namespace vornal::restendpoint
