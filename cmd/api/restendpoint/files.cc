// File information and downloads. A download streams the user service's chunks straight into
// the response body, so the client's pace holds the stream back and the adapter keeps no
// buffer of its own.

#include <string>

#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/storage/model/file_info.h"
#include "cmd/api/storage/model/file_info_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/grpc/server_stream.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::restendpoint {
namespace {

// The user service's download stream over one REST answer.
class findFileServerType final : public user::v1::User_FindFileServer {
 public:
  findFileServerType(http::ResponseWriter& writer, grpc::CallContext& ctx)
      : writer_(writer), ctx_(ctx) {}

  // The first write commits 200; a failed write (the client is gone) ends the stream.
  absl::Status Send(const user::v1::FindFileResponse& response) override {
    absl::Status written = writer_.Write(response.chunk());
    if (!written.ok()) write_failed_ = true;
    return written;
  }
  grpc::CallContext& Context() override { return ctx_; }
  absl::Status SetHeader(const grpc::Metadata&) override { return absl::OkStatus(); }
  absl::Status SendHeader(const grpc::Metadata&) override { return absl::OkStatus(); }
  void SetTrailer(const grpc::Metadata&) override {}
  absl::Status SendMsg(const google::protobuf::Message&) override { return absl::OkStatus(); }
  absl::Status RecvMsg(google::protobuf::Message*) override { return absl::OkStatus(); }

  bool write_failed() const { return write_failed_; }

 private:
  http::ResponseWriter& writer_;
  grpc::CallContext& ctx_;
  bool write_failed_ = false;
};

}  // namespace

void RestEndpoint::registerFileRoutes(http::Router& v1) {
  v1.Handle("/fileInfos/{id}", bind(&RestEndpoint::getFileInfo)).Methods({"GET"});
  v1.Handle("/files/{id}", bind(&RestEndpoint::getFile)).Methods({"GET"});
  v1.Handle("/fileUpload", bind(&RestEndpoint::postFile)).Methods({"POST"});
}

// A file the caller may not read is answered exactly as an unknown one.
void RestEndpoint::getFileInfo(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getFileInfo()", {{"id", id}});
  user::v1::FindFileInfoRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindFileInfoResponse> found =
      user_grpc_server_.FindFileInfo(ctx.get(), find);
  if (!found.ok()) {
    if (absl::IsNotFound(found.status())) return SendNotFoundError(logger_, writer);
    logger_.Error("Failed finding file info", {{"error", found.status()}});
    return SendInternalServerError(logger_, writer);
  }
  // The message carries no time: "createdAt" is the zero time.
  model::FileInfo file_info;
  model::FromUserPB(found->file_info(), file_info);
  Envelope answer;
  answer.Record("fileInfo", file_info);
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::getFile(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getFile()", {{"id", id}});
  writer.Header().Set("Content-Type", "application/octet-stream");
  user::v1::FindFileRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  findFileServerType stream(writer, ctx.get());
  const absl::Status status = user_grpc_server_.FindFile(find, stream);
  if (status.ok()) return;
  if (writer.BytesWritten() == 0 && !stream.write_failed()) {
    writer.Header().Set("Content-Type", "application/json");
    if (absl::IsNotFound(status)) return SendNotFoundError(logger_, writer);
    logger_.Error("Failed requesting file contents", {{"error", status}});
    return SendInternalServerError(logger_, writer);
  }
  // The status already went out: a client that stopped reading just ends the answer; any other
  // failure cuts the answer off, so that the client never takes part of a file for the whole.
  if (stream.write_failed()) return;
  logger_.Error("Failed requesting file contents", {{"error", status}});
  writer.Abort();
}

}  // namespace vornal::restendpoint
