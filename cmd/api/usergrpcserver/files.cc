// The three file operations: uploads as a client stream written to the store chunk by chunk and
// stored once per contents, downloads as a server stream of 1,000,000-byte chunks, and file
// information. A stored file has no owner; it is read only under the file-read rule
// (file_access.h). Downloads read the store one chunk at a time.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/stored_upload.h"
#include "cmd/api/storage/model/file_info.h"
#include "cmd/api/storage/model/file_info_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/budget/held_bytes.h"
#include "internal/grpc/server_stream.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

// Downloads go out in pieces of this many bytes (decimal), the last one shorter.
constexpr std::size_t kDownloadChunkBytes = 1000000;

// A failure that the upload passes on as a plain error: gRPC callers get Unknown with its text.
absl::Status PlainError(const absl::Status& status) { return absl::UnknownError(status.message()); }

}  // namespace

FileReadCheck UserGrpcServer::NewFileReadCheck(const std::string& caller) const {
  return FileReadCheck({.configs = c_.configs_dao,
                        .devices = c_.devices_dao,
                        .file_groups = c_.file_groups_dao,
                        .files = c_.files_dao,
                        .groups = c_.groups_dao,
                        .netboot_profiles = c_.netboot_profiles_dao,
                        .teams = c_.teams_dao},
                       caller);
}

absl::StatusOr<model::FileInfo> UserGrpcServer::FindReadableFile(
    const std::string& caller, const std::string& id, std::string_view failed_text) const {
  absl::StatusOr<model::FileInfo> file = c_.files_dao.FindFileInfoByID(id);
  if (!file.ok()) return LookupFailure(logger_, file.status(), failed_text);
  FileReadCheck check = NewFileReadCheck(caller);
  absl::StatusOr<bool> readable = check.canReadFile(*file);
  if (!readable.ok()) return InternalAnswer(logger_, "Failed checking access", readable.status());
  // Answered as a missing file: whether an identifier exists is itself not the caller's to know.
  if (!*readable) return absl::NotFoundError(dao::ErrNotFound().message());
  return file;
}

absl::Status UserGrpcServer::CreateFile(user::v1::User_CreateFileServer& stream) {
  logger_.Trace("CreateFile()");
  ASSIGN_OR_RETURN(const std::string caller, Caller(stream.Context()));
  const std::uint64_t cap = c_.max_file_bytes;

  // Each chunk goes to the store as it comes, so that the call holds no more of the file than
  // the message being received; an upload that does not end in an answer (a failed receive, a
  // refusal, the client going away) is aborted as it goes away, and leaves nothing stored.
  std::unique_ptr<dao::FileUpload> upload;
  std::optional<user::v1::FileInfo> kept_info;
  while (true) {
    absl::StatusOr<user::v1::CreateFileRequest> message = stream.Recv();
    if (!message.ok()) {
      if (grpc::IsEndOfStream(message.status())) break;
      logger_.Debug("Failed receiving chunk", {{"error", message.status()}});
      return message.status();
    }
    if ((upload == nullptr ? 0 : upload->size()) + message->chunk().size() > cap) {
      return absl::ResourceExhaustedError(
          absl::StrCat("File exceeds the maximum size of ", cap, " bytes"));
    }
    if (upload == nullptr) {
      // The name is the last message's: the upload takes it at its end.
      model::FileInfo file_info;
      file_info.uploaded_by_user_ids.push_back(caller);
      absl::StatusOr<std::unique_ptr<dao::FileUpload>> begun = c_.files_dao.BeginUpload(file_info);
      if (!begun.ok()) {
        logger_.Error("Failed storing file", {{"error", begun.status()}});
        return PlainError(begun.status());
      }
      upload = *std::move(begun);
    }
    if (message->has_file_info()) {
      kept_info = std::move(*message->mutable_file_info());
    } else {
      kept_info.reset();
    }
    if (absl::Status written = upload->Write(message->chunk()); !written.ok()) {
      // Past the cap: refused as it stands, "File exceeds the maximum size of N bytes".
      if (absl::IsResourceExhausted(written)) return written;
      logger_.Error("Failed storing file", {{"error", written}});
      return PlainError(written);
    }
  }
  if (upload == nullptr || !kept_info.has_value()) {
    return absl::InvalidArgumentError(
        "The last message of an upload must carry its file information");
  }
  upload->SetFilename(kept_info->filename());

  dao::UploadEndStep failed_step = dao::UploadEndStep::kStore;
  absl::StatusOr<dao::StoredUpload> stored =
      dao::StoreUploadOnce(c_.files_dao, *upload, caller, &failed_step);
  if (!stored.ok()) {
    logger_.Error(failed_step == dao::UploadEndStep::kDeDuplication ? "Failed de-duping file"
                                                                    : "Failed storing file",
                  {{"error", stored.status()}});
    return PlainError(stored.status());
  }
  user::v1::CreateFileResponse response;
  *response.mutable_file_info() = model::ToUserPB(stored->file);
  return stream.SendAndClose(response);
}

absl::Status UserGrpcServer::FindFile(const user::v1::FindFileRequest& request,
                                      user::v1::User_FindFileServer& stream) {
  LogEntry(logger_, "FindFile", request);
  grpc::CallContext& ctx = stream.Context();
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(const model::FileInfo file,
                   FindReadableFile(caller, request.id(), "Failed finding file"));
  // While its reader takes its time, a download holds its piece about three times (as read, as
  // the answer's chunk, framed for the transport): held for the caller, so that slow readers
  // hold their caller's share of the process's memory at most, and the caller's further
  // downloads wait for their turn, holding nothing.
  budget::HeldCharge held(budget::HeldBytes::Process(), budget::HeldOwnerOfAccount(caller));
  const uint64_t wake = ctx.AddCancelCallback([&held] { held.WakeWaits(); });
  const bool admitted =
      held.ResizeWithin(3 * std::min<std::size_t>(file.size, kDownloadChunkBytes),
                        ctx.deadline().value_or(budget::HeldCharge::Clock::time_point::max()),
                        [&ctx] { return ctx.IsCancelled(); });
  ctx.RemoveCancelCallback(wake);
  if (!admitted) {
    if (ctx.IsCancelled()) return ctx.CancellationStatus();
    return absl::ResourceExhaustedError(
        "File download needs more than the caller's share of held memory");
  }
  // Each chunk leaves as soon as its piece is read, so a download holds one piece.
  user::v1::FindFileResponse response;
  absl::Status send_failure;
  const absl::Status read =
      c_.files_dao.ReadContentsByID(request.id(), kDownloadChunkBytes, [&](std::string_view piece) {
        response.set_chunk(piece.data(), piece.size());
        send_failure = stream.Send(response);
        return send_failure;
      });
  if (!send_failure.ok()) {
    logger_.Debug("Failed sending file chunk", {{"error", send_failure}});
    return send_failure;
  }
  if (!read.ok()) return LookupFailure(logger_, read, "Failed finding file");
  return absl::OkStatus();
}

absl::StatusOr<user::v1::FindFileInfoResponse> UserGrpcServer::FindFileInfo(
    grpc::CallContext& ctx, const user::v1::FindFileInfoRequest& request) {
  LogEntry(logger_, "FindFileInfo", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(const model::FileInfo file,
                   FindReadableFile(caller, request.id(), "Failed finding file info"));
  user::v1::FindFileInfoResponse response;
  *response.mutable_file_info() = model::ToUserPB(file);
  return response;
}

}  // namespace vornal::usergrpcserver
