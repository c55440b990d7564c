// The netboot-profile validation and its five operations: a named selection of file groups and
// stored files that only its creator reads and changes. The store checks the named records; a
// write may newly name only files the caller may read, since naming a file in one's own profile
// grants reading it.

#include "cmd/api/storage/dao/netboot_profiles_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/netboot_profile_pb.h"
#include "cmd/api/usergrpcserver/creator_owned.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

// Serves the netboot-profile operations as thin wrappers: each logs the request, resolves the
// caller, converts the message and hands the work to the shared CreatorOwned steps, together with
// these texts and the DAO. Create and update compute the validation result first and pass it in.
// They also pass a callback into CheckNetbootProfileFiles, which gets the new record and the
// earlier one and can refuse the write. The answers are built from the record that the steps
// return.
constexpr CreatorOwnedTexts kNetbootProfileTexts{
    .validation_error = "Failure validating netboot profile",
    .validation_failed_create = "Netboot profile validation failed",
    .validation_failed_update = "Netboot profile validation failed",
    .create_failed = "Failed creating new netboot profile",
    .find_failed = "Failed finding netboot profile",
    .list_failed = "Failed finding netboot profiles",
    .update_failed = "Failed updating netboot profile",
    .delete_failed = "Failed deleting netboot profile",
    .no_such = "No such netboot profile",
    .read_kind = "a netboot profile",
    .update_kind = "a netboot profile",
};

using NetbootProfileSteps = CreatorOwned<model::NetbootProfile, dao::NetbootProfilesDAO>;

}  // namespace

// Requires only a name; an empty list means valid. The named files are looked at later, by
// CheckNetbootProfileFiles, which needs the caller and the earlier record.
ValidationResult UserGrpcServer::ValidateNetbootProfile(
    const model::NetbootProfile& netboot_profile) const {
  std::vector<jsonapi::ErrorObject> errors;
  if (netboot_profile.name.empty()) errors.push_back(ValidationError("A name is required"));
  return errors;
}

absl::StatusOr<user::v1::CreateNetbootProfileResponse> UserGrpcServer::CreateNetbootProfile(
    grpc::CallContext& ctx, const user::v1::CreateNetbootProfileRequest& request) {
  LogEntry(logger_, "CreateNetbootProfile", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  model::NetbootProfile profile;
  // A request without a profile converts a default message, whose empty name then fails the
  // validation, so no separate presence test is needed.
  model::FromPB(request.netboot_profile(), profile);
  // Computed in its own statement because the profile is moved in the call below: the evaluation
  // order of arguments is unspecified, so validating among them could read a profile already moved
  // from.
  const ValidationResult validation = ValidateNetbootProfile(profile);
  // The callback captures the caller by reference, so it may be used only while this call runs.
  // The answer must come from the returned record, since the local profile has been given away.
  ASSIGN_OR_RETURN(const model::NetbootProfile stored,
                   NetbootProfileSteps(logger_, kNetbootProfileTexts, c_.netboot_profiles_dao)
                       .Create(caller, std::move(profile), validation,
                               [this, &caller](const model::NetbootProfile& record,
                                               const model::NetbootProfile* before) {
                                 return CheckNetbootProfileFiles(caller, record, before);
                               }));
  user::v1::CreateNetbootProfileResponse response;
  *response.mutable_netboot_profile() = model::ToPB(stored);
  return response;
}

absl::StatusOr<user::v1::FindNetbootProfileResponse> UserGrpcServer::FindNetbootProfile(
    grpc::CallContext& ctx, const user::v1::FindNetbootProfileRequest& request) {
  LogEntry(logger_, "FindNetbootProfile", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(const model::NetbootProfile stored,
                   NetbootProfileSteps(logger_, kNetbootProfileTexts, c_.netboot_profiles_dao)
                       .Find(caller, request.id()));
  user::v1::FindNetbootProfileResponse response;
  *response.mutable_netboot_profile() = model::ToPB(stored);
  return response;
}

absl::StatusOr<user::v1::FindNetbootProfilesResponse> UserGrpcServer::FindNetbootProfiles(
    grpc::CallContext& ctx, const user::v1::FindNetbootProfilesRequest& request) {
  LogEntry(logger_, "FindNetbootProfiles", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  // Only the caller's id goes into the listing; nothing in the request narrows or widens it.
  ASSIGN_OR_RETURN(
      const std::vector<model::NetbootProfile> own,
      NetbootProfileSteps(logger_, kNetbootProfileTexts, c_.netboot_profiles_dao).List(caller));
  user::v1::FindNetbootProfilesResponse response;
  *response.mutable_netboot_profiles() = model::NetbootProfilesToPB(own);
  return response;
}

absl::StatusOr<user::v1::UpdateNetbootProfileResponse> UserGrpcServer::UpdateNetbootProfile(
    grpc::CallContext& ctx, const user::v1::UpdateNetbootProfileRequest& request) {
  LogEntry(logger_, "UpdateNetbootProfile", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  model::NetbootProfile update;
  model::FromPB(request.netboot_profile(), update);
  // The whole profile is validated, so an update must carry the name even when only the files
  // change.
  const ValidationResult validation = ValidateNetbootProfile(update);
  // The callback receives the earlier record as its second argument, which lets files that the
  // profile already names stay in it. Passing null there would treat each of them as newly named.
  ASSIGN_OR_RETURN(const model::NetbootProfile stored,
                   NetbootProfileSteps(logger_, kNetbootProfileTexts, c_.netboot_profiles_dao)
                       .Update(caller, update, validation,
                               [this, &caller](const model::NetbootProfile& record,
                                               const model::NetbootProfile* before) {
                                 return CheckNetbootProfileFiles(caller, record, before);
                               }));
  user::v1::UpdateNetbootProfileResponse response;
  *response.mutable_netboot_profile() = model::ToPB(stored);
  return response;
}

absl::StatusOr<user::v1::DeleteNetbootProfileResponse> UserGrpcServer::DeleteNetbootProfile(
    grpc::CallContext& ctx, const user::v1::DeleteNetbootProfileRequest& request) {
  LogEntry(logger_, "DeleteNetbootProfile", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  // The steps give back only a status here, so success is answered with an empty response.
  RETURN_IF_ERROR(NetbootProfileSteps(logger_, kNetbootProfileTexts, c_.netboot_profiles_dao)
                      .Delete(caller, request.id()));
  return user::v1::DeleteNetbootProfileResponse();
}

// Checks just the files that the write adds. With stored files {a, b} and a new list {b, c}, only
// c has to be readable by the caller; on a create the stored profile is null and every file counts
// as new. The result is OK, a failed check, or a not-found answer.
absl::Status UserGrpcServer::CheckNetbootProfileFiles(const std::string& caller,
                                                      const model::NetbootProfile& profile,
                                                      const model::NetbootProfile* stored) const {
  FileReadCheck check = NewFileReadCheck(caller);
  absl::StatusOr<std::vector<std::string>> unreadable = check.UnreadableNewFiles(
      profile.file_info_ids, stored == nullptr ? nullptr : &stored->file_info_ids);
  // A check that could not be carried out is kept apart from an unreadable file: it has its own
  // text and its own status, and it too stops the write.
  if (!unreadable.ok()) {
    return InternalAnswer(logger_, "Failed checking access", unreadable.status());
  }
  // A single unreadable file refuses the whole write. The ids found are not passed on to the
  // answer.
  if (unreadable->empty()) return absl::OkStatus();
  // Answered as the store answers a missing file: another user's file is not the caller's to
  // know of.
  return InternalAnswer(
      logger_,
      stored == nullptr ? kNetbootProfileTexts.create_failed : kNetbootProfileTexts.update_failed,
      dao::ErrNotFound());
}

}  // namespace vornal::usergrpcserver
