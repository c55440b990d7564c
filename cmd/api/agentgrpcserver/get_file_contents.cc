#include <string>

#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/handler_support.h"
#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/file_info.h"

namespace vornal::agentgrpcserver {
namespace {

constexpr char kContentsNotFound[] = "File contents not found";

}  // namespace

absl::StatusOr<agent::v1::GetFileContentsResponse> AgentGrpcServer::GetFileContents(
    grpc::CallContext& ctx, const agent::v1::GetFileContentsRequest& request) {
  logger_.Trace("GetFileContents()", {{"req", RequestText(request)}});
  // The access check comes first: no contents are read for a caller who is refused.
  const absl::StatusOr<model::FileInfo> file = deps_.files.FindFileInfoByID(request.id());
  if (!file.ok()) {
    if (dao::IsErrNotFound(file.status())) return absl::NotFoundError(kContentsNotFound);
    logger_.Error("Failed loading file contents", {{"error", file.status()}});
    return AsUnknown(file.status());
  }
  if (absl::Status allowed = CheckFileAccess(CurrentUserID(ctx), *file, kContentsNotFound);
      !allowed.ok()) {
    return allowed;
  }

  absl::StatusOr<std::string> contents = deps_.files.FindContentsByID(request.id());
  if (!contents.ok()) {
    if (dao::IsErrNotFound(contents.status())) return absl::NotFoundError(kContentsNotFound);
    logger_.Error("Failed loading file contents", {{"error", contents.status()}});
    return AsUnknown(contents.status());
  }
  agent::v1::GetFileContentsResponse response;
  response.set_contents(*std::move(contents));
  return response;
}

}  // namespace vornal::agentgrpcserver
