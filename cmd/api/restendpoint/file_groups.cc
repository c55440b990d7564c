#include <string>

#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/restendpoint/validation_answer.h"
#include "cmd/api/storage/model/file_group.h"
#include "cmd/api/storage/model/file_group_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::restendpoint {
namespace {

constexpr char kCreateFileGroupEnvelope[] = "createFileGroupRequestType";
constexpr char kPutFileGroupEnvelope[] = "putFileGroupRequestType";

model::FileGroup AnsweredFileGroup(const user::v1::FileGroup& message) {
  model::FileGroup record;
  model::FromPB(message, record);
  return record;
}

}  // namespace

void RestEndpoint::registerFileGroupRoutes(http::Router& v1) {
  v1.Handle("/fileGroups", bind(&RestEndpoint::getFileGroups)).Methods({"GET"});
  v1.Handle("/fileGroups", bind(&RestEndpoint::postFileGroup)).Methods({"POST"});
  v1.Handle("/fileGroups/{id}", bind(&RestEndpoint::deleteFileGroup)).Methods({"DELETE"});
  v1.Handle("/fileGroups/{id}", bind(&RestEndpoint::getFileGroup)).Methods({"GET"});
  v1.Handle("/fileGroups/{id}", bind(&RestEndpoint::putFileGroup)).Methods({"PUT"});
}

// Reads no parameter: every file group the caller may read.
void RestEndpoint::getFileGroups(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getFileGroups()", {{"query", QueryText(request)}});
  user::v1::FindFileGroupsRequest find;
  find.mutable_filter();
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindFileGroupsResponse> found =
      user_grpc_server_.FindFileGroups(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.List("fileGroups", model::FileGroupsFromPB(found->file_groups()));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::postFileGroup(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("postFileGroup()");
  model::FileGroup record;
  if (!DecodeBodyRecord(logger_, request, writer, "fileGroup", kCreateFileGroupEnvelope,
                        "file fileGroup", record)) {
    return;
  }
  if (!PassesValidation(logger_, writer, user_grpc_server_.ValidateFileGroup(record),
                        "Failure validating file fileGroup", "File fileGroup validation failed")) {
    return;
  }
  user::v1::CreateFileGroupRequest create;
  *create.mutable_file_group() = model::ToPB(record);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::CreateFileGroupResponse> created =
      user_grpc_server_.CreateFileGroup(ctx.get(), create);
  if (!created.ok()) return RespondWithError(writer, created.status());
  Envelope answer;
  answer.Record("fileGroup", AnsweredFileGroup(created->file_group()));
  SendEnvelope(logger_, writer, 201, answer);
}

void RestEndpoint::deleteFileGroup(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("deleteFileGroup()", {{"id", id}});
  user::v1::DeleteFileGroupRequest del;
  del.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::DeleteFileGroupResponse> deleted =
      user_grpc_server_.DeleteFileGroup(ctx.get(), del);
  if (!deleted.ok()) return RespondWithError(writer, deleted.status());
  writer.WriteHeader(204);
}

void RestEndpoint::getFileGroup(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getFileGroup()", {{"id", id}});
  user::v1::FindFileGroupRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindFileGroupResponse> found =
      user_grpc_server_.FindFileGroup(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.Record("fileGroup", AnsweredFileGroup(found->file_group()));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::putFileGroup(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("putFileGroup()", {{"id", id}});
  model::FileGroup record;
  if (!DecodeBodyRecord(logger_, request, writer, "fileGroup", kPutFileGroupEnvelope,
                        "file fileGroup", record)) {
    return;
  }
  record.id = id;
  if (!PassesValidation(logger_, writer, user_grpc_server_.ValidateFileGroup(record),
                        "Failure validating file  group", "File group validation failed")) {
    return;
  }
  user::v1::UpdateFileGroupRequest update;
  *update.mutable_file_group() = model::ToPB(record);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::UpdateFileGroupResponse> updated =
      user_grpc_server_.UpdateFileGroup(ctx.get(), update);
  if (!updated.ok()) return RespondWithError(writer, updated.status());
  Envelope answer;
  answer.Record("fileGroup", AnsweredFileGroup(updated->file_group()));
  SendEnvelope(logger_, writer, 200, answer);
}

}  // namespace vornal::restendpoint
