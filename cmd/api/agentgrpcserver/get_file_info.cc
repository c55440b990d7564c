/*
 * Answers a stored file's id, size and name to an agent, and holds the access check that the
 * contents call uses as well. GetFileInfo reads the record first, hands it with the caller's id to
 * CheckFileAccess, and builds the answer only when that returns OK.
 */
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/file_access.h"
#include "cmd/api/agentgrpcserver/handler_support.h"
#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/file_info.h"

namespace vornal::agentgrpcserver {
namespace {

constexpr char kFileInfoNotFound[] = "FileInfo not found";

}  // namespace

// `missing` is the text the calling method gives for an absent file; passing the same constant
// here and on a failed lookup is what makes a refusal and an absence read alike.
absl::Status AgentGrpcServer::CheckFileAccess(const std::string& user_id,
                                              const model::FileInfo& file,
                                              const char* missing) const {
  const absl::StatusOr<bool> allowed = MayServeFileToAgent(
      FileAccessStores{deps_.configs, deps_.devices, deps_.groups, deps_.teams}, user_id, file);
  // A check that could not be completed is no refusal: it is logged and its own status goes back,
  // without the AsUnknown step of a failed lookup.
  if (!allowed.ok()) {
    logger_.Error("Failed checking file access", {{"error", allowed.status()}});
    return allowed.status();
  }
  // Refused alike with a missing file, so that the answer does not tell that it exists.
  if (!*allowed) return absl::NotFoundError(missing);
  return absl::OkStatus();
}

absl::StatusOr<agent::v1::GetFileInfoResponse> AgentGrpcServer::GetFileInfo(
    grpc::CallContext& ctx, const agent::v1::GetFileInfoRequest& request) {
  logger_.Trace("GetFileInfo()", {{"req", RequestText(request)}});
  const absl::StatusOr<model::FileInfo> file = deps_.files.FindFileInfoByID(request.id());
  if (!file.ok()) {
    if (dao::IsErrNotFound(file.status())) return absl::NotFoundError(kFileInfoNotFound);
    logger_.Error("Failed loading file info", {{"error", file.status()}});
    return AsUnknown(file.status());
  }
  if (absl::Status allowed = CheckFileAccess(CurrentUserID(ctx), *file, kFileInfoNotFound);
      !allowed.ok()) {
    return allowed;
  }
  agent::v1::GetFileInfoResponse response;
  agent::v1::FileInfo* info = response.mutable_file_info();
  info->set_id(file->id);
  info->set_size(file->size);
  info->set_filename(file->filename);
  return response;
}

}  // namespace vornal::agentgrpcserver
