// The file-group validation and its five operations: a named list of stored files that only its
// creator reads and changes. A write may newly name only files the caller may read, since
// naming a file in one's own file group grants reading it.

#include "cmd/api/storage/dao/file_groups_dao.h"
#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/file_group_pb.h"
#include "cmd/api/usergrpcserver/creator_owned.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/jsonapi/errors_to_grpc_error.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

// Used both for a file that does not exist and for one that the caller may not read. The two
// answers have to stay identical, or the text would reveal which identifiers exist.
constexpr char kChildFileInvalid[] = "A child file, when referenced, must be valid";

// The wording that the shared creator-owned steps use for file groups. Create and update have
// differently spelled validation texts, and CheckFileGroupFiles picks between the same two, so a
// refusal for an unreadable file reads like any other failed validation of that operation.
constexpr CreatorOwnedTexts kFileGroupTexts{
    .validation_error = "Failure validating file group",
    .validation_failed_create = "File group validation failed",
    .validation_failed_update = "FileGroup validation failed",
    .create_failed = "Failed creating new file group",
    .find_failed = "Failed finding file group",
    .list_failed = "Failed finding file groups",
    .update_failed = "Failed updating file group",
    .delete_failed = "Failed deleting file group",
    .no_such = "No such file group",
    .read_kind = "a fileGroup",
    .update_kind = "a file group",
};

using FileGroupSteps = CreatorOwned<model::FileGroup, dao::FileGroupsDAO>;

}  // namespace

// Returns the findings, an empty list meaning valid, or the store's status when a lookup fails.
// Each missing entry adds its own finding, so an identifier listed twice is reported twice. Only
// existence is checked here, since no caller is known; the right to read is left to
// CheckFileGroupFiles.
ValidationResult UserGrpcServer::ValidateFileGroup(const model::FileGroup& file_group) const {
  std::vector<jsonapi::ErrorObject> errors;
  if (file_group.name.empty()) errors.push_back(ValidationError("A name is required"));
  for (const std::string& id : file_group.file_info_ids) {
    absl::StatusOr<model::FileInfo> file = c_.files_dao.FindFileInfoByID(id);
    if (file.ok()) continue;
    // Any failure other than "not found" leaves open whether the file exists, so it ends the
    // validation instead of being blamed on the request.
    if (!dao::IsErrNotFound(file.status())) {
      logger_.Error("Failed validating child file", {{"error", file.status()}});
      return file.status();
    }
    errors.push_back(ValidationError(kChildFileInvalid));
  }
  return errors;
}

absl::StatusOr<user::v1::CreateFileGroupResponse> UserGrpcServer::CreateFileGroup(
    grpc::CallContext& ctx, const user::v1::CreateFileGroupRequest& request) {
  LogEntry(logger_, "CreateFileGroup", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  model::FileGroup file_group;
  model::FromPB(request.file_group(), file_group);
  // Not answered here, even when it holds findings or a store failure: the result is handed to the
  // shared step, which turns it into the answer.
  const ValidationResult validation = ValidateFileGroup(file_group);
  ASSIGN_OR_RETURN(
      const model::FileGroup stored,
      FileGroupSteps(logger_, kFileGroupTexts, c_.file_groups_dao)
          .Create(caller, std::move(file_group), validation,
                  [this, &caller](const model::FileGroup& record, const model::FileGroup* before) {
                    // The callback borrows `this` and the caller's identity by reference, so it
                    // may run only during this call and must not be kept by the step.
                    return CheckFileGroupFiles(caller, record, before);
                  }));
  user::v1::CreateFileGroupResponse response;
  *response.mutable_file_group() = model::ToPB(stored);
  return response;
}

absl::StatusOr<user::v1::FindFileGroupResponse> UserGrpcServer::FindFileGroup(
    grpc::CallContext& ctx, const user::v1::FindFileGroupRequest& request) {
  LogEntry(logger_, "FindFileGroup", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  // The step receives the caller along with the identifier, because the creator rule is applied
  // there and not in this method.
  ASSIGN_OR_RETURN(
      const model::FileGroup stored,
      FileGroupSteps(logger_, kFileGroupTexts, c_.file_groups_dao).Find(caller, request.id()));
  user::v1::FindFileGroupResponse response;
  *response.mutable_file_group() = model::ToPB(stored);
  return response;
}

absl::StatusOr<user::v1::FindFileGroupsResponse> UserGrpcServer::FindFileGroups(
    grpc::CallContext& ctx, const user::v1::FindFileGroupsRequest& request) {
  LogEntry(logger_, "FindFileGroups", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(const std::vector<model::FileGroup> own,
                   FileGroupSteps(logger_, kFileGroupTexts, c_.file_groups_dao).List(caller));
  user::v1::FindFileGroupsResponse response;
  *response.mutable_file_groups() = model::FileGroupsToPB(own);
  return response;
}

absl::StatusOr<user::v1::UpdateFileGroupResponse> UserGrpcServer::UpdateFileGroup(
    grpc::CallContext& ctx, const user::v1::UpdateFileGroupRequest& request) {
  LogEntry(logger_, "UpdateFileGroup", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  model::FileGroup update;
  model::FromPB(request.file_group(), update);
  // Covers every listed file, including those the stored group already has. A kept file that has
  // since disappeared is therefore still reported, although the read check skips it.
  const ValidationResult validation = ValidateFileGroup(update);
  ASSIGN_OR_RETURN(
      const model::FileGroup stored,
      FileGroupSteps(logger_, kFileGroupTexts, c_.file_groups_dao)
          .Update(caller, update, validation,
                  [this, &caller](const model::FileGroup& record, const model::FileGroup* before) {
                    // Here `before` is the stored group, which limits the read check to additions.
                    // If the group lists f1 and the update names f1 and f2, only f2 has to be
                    // readable by the caller, so a group stays editable after its creator loses
                    // access to f1.
                    return CheckFileGroupFiles(caller, record, before);
                  }));
  user::v1::UpdateFileGroupResponse response;
  *response.mutable_file_group() = model::ToPB(stored);
  return response;
}

absl::StatusOr<user::v1::DeleteFileGroupResponse> UserGrpcServer::DeleteFileGroup(
    grpc::CallContext& ctx, const user::v1::DeleteFileGroupRequest& request) {
  LogEntry(logger_, "DeleteFileGroup", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  // Only the status matters: the response has no content, so a failure has to leave through this
  // macro.
  RETURN_IF_ERROR(
      FileGroupSteps(logger_, kFileGroupTexts, c_.file_groups_dao).Delete(caller, request.id()));
  return user::v1::DeleteFileGroupResponse();
}

// Runs as the callback of create and update. A null `stored` means create: every file counts as
// new, and the create text is used. The number of unreadable files becomes the same number of
// identical errors, which do not say which files they concern.
absl::Status UserGrpcServer::CheckFileGroupFiles(const std::string& caller,
                                                 const model::FileGroup& file_group,
                                                 const model::FileGroup* stored) const {
  // A new check for each write, since it remembers the caller's groups and profiles once loaded
  // and would otherwise decide on outdated ones.
  FileReadCheck check = NewFileReadCheck(caller);
  absl::StatusOr<std::vector<std::string>> unreadable = check.UnreadableNewFiles(
      file_group.file_info_ids, stored == nullptr ? nullptr : &stored->file_info_ids);
  // A store failure proves nothing about the files, so it is answered as an internal error and not
  // as a validation finding.
  if (!unreadable.ok()) {
    return InternalAnswer(logger_, "Failed checking access", unreadable.status());
  }
  // Answered as the validation answers a missing file: another user's file is not the
  // caller's to know of.
  std::vector<jsonapi::ErrorObject> errors(unreadable->size(), ValidationError(kChildFileInvalid));
  // With no unreadable file the error list is empty, and the write is not refused.
  return ValidationAnswerWithTexts(logger_, kFileGroupTexts.validation_error,
                                   stored == nullptr ? kFileGroupTexts.validation_failed_create
                                                     : kFileGroupTexts.validation_failed_update,
                                   errors);
}

}  // namespace vornal::usergrpcserver
