// The facility validation and the five facility operations. No facility operation
// reconfigures devices.

#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/facilities_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/chassis_type.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/facility_pb.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/model/team.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/usergrpcserver/chassis_access.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/chassislocator/lookup_memo.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

// Turns the request into a record and refuses one without a facility, which the message reference
// alone could not show. Unlike the device conversion, FromPB reports no status here, so absence is
// the only error.
absl::StatusOr<model::Facility> FacilityOfRequest(bool has_facility,
                                                  const user::v1::Facility& message) {
  if (!has_facility) return absl::InvalidArgumentError("A facility is required");
  model::Facility facility;
  model::FromPB(message, facility);
  return facility;
}

// A plain linear search with exact comparison. CheckFacilityLinks uses it for the stored chassis
// identifiers as well as for the child facilities.
bool ListsFacility(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Collects every finding, so that the caller can correct them all at once, but stops at the first
// lookup that fails for another reason than "not found". An empty list means the facility passed.
// The record is const: unlike ValidateDevice, nothing is normalized here.
ValidationResult UserGrpcServer::ValidateFacility(const model::Facility& facility) const {
  std::vector<jsonapi::ErrorObject> errors;
  if (facility.name.empty()) errors.push_back(ValidationError("A name is required"));
  // One referenced facility: a finding, nothing, or the error that ends the validation.
  auto check = [&](const std::string& id, const char* not_found,
                   const char* failed) -> absl::Status {
    // Compared before the lookup, because a stored facility that names itself would be found and
    // so pass as valid. This catches direct self-reference only: for facility f1 a child f1 is a
    // finding, while a longer loop through other facilities is not looked for.
    if (id == facility.id) {
      errors.push_back(ValidationError("A facility may not contain itself"));
      return absl::OkStatus();
    }
    absl::StatusOr<model::Facility> found = c_.facilities_dao.FindByID(id);
    if (found.ok()) return absl::OkStatus();
    // A missing facility is the request's mistake and becomes a finding, so the remaining
    // references are still checked. Any other error says nothing about the reference and ends the
    // validation.
    if (dao::IsErrNotFound(found.status())) {
      errors.push_back(ValidationError(not_found));
      return absl::OkStatus();
    }
    logger_.Error(failed, {{"error", found.status()}});
    return found.status();
  };
  // Each entry is checked on its own, so a missing child that is listed twice gives two findings.
  for (const std::string& child : facility.child_facility_ids) {
    RETURN_IF_ERROR(check(child, "A child facility, when referenced, must be valid",
                          "Failed validating child facility"));
  }
  // An empty parent means that the facility has none. It must skip the check, which would
  // otherwise look up the empty identifier.
  if (!facility.parent_facility_id.empty()) {
    RETURN_IF_ERROR(check(facility.parent_facility_id,
                          "A parent facility, when referenced, must be valid",
                          "Failed validating parent facility"));
  }
  return errors;
}

// Checks the caller's right to each link that `facility` adds compared with `stored`, which is
// null for a new facility. Linked facilities and chassis need write access, and an owner team must
// be owned by the caller. The first refusal or lookup error is answered at once.
absl::Status UserGrpcServer::CheckFacilityLinks(grpc::CallContext& ctx, const std::string& caller,
                                                const model::Facility& facility,
                                                const model::Facility* stored,
                                                chassislocator::LookupMemo& memo) const {
  // A linked record that does not exist is left to the store's reference check.
  auto facility_link = [&](const std::string& id) -> absl::Status {
    const absl::StatusOr<model::Facility>& linked = memo.Facility(id);
    // Tested before the access answer, so that a missing record is not reported as a failed access
    // check.
    if (dao::IsErrNotFound(linked.status())) return absl::OkStatus();
    absl::StatusOr<bool> allowed =
        linked.ok() ? canWriteFacility(ctx, caller, *linked, memo) : linked.status();
    return AccessAnswer(logger_, allowed, caller, Refusal::kAccess, "a facility");
  };
  // Only a changed, non-empty parent is checked. Moving from p1 to p2 needs write access to p2;
  // keeping p1 or clearing the parent needs no check here.
  if (!facility.parent_facility_id.empty() &&
      (stored == nullptr || stored->parent_facility_id != facility.parent_facility_id)) {
    RETURN_IF_ERROR(facility_link(facility.parent_facility_id));
  }
  for (const std::string& child : facility.child_facility_ids) {
    // With stored children a and b and an update listing b and c, only c is checked. Without this
    // skip, a user who may write this facility but not child b could not save an unrelated change.
    if (stored != nullptr && ListsFacility(stored->child_facility_ids, child)) continue;
    RETURN_IF_ERROR(facility_link(child));
  }
  // The same rule for chassis, where the right comes from canWriteChassis. That check takes no
  // call context, unlike canWriteFacility.
  for (const std::string& id : facility.chassis_ids) {
    if (stored != nullptr && ListsFacility(stored->chassis_ids, id)) continue;
    const absl::StatusOr<model::Chassis>& chassis = memo.Chassis(id);
    if (dao::IsErrNotFound(chassis.status())) continue;
    absl::StatusOr<bool> allowed =
        chassis.ok() ? canWriteChassis(caller, *chassis, memo) : chassis.status();
    RETURN_IF_ERROR(AccessAnswer(logger_, allowed, caller, Refusal::kAccess, "a chassis"));
  }
  if (!facility.owner_team_id.empty() &&
      (stored == nullptr || stored->owner_team_id != facility.owner_team_id)) {
    absl::StatusOr<bool> owns = OwnsTeam(c_.teams_dao, caller, facility.owner_team_id, &memo);
    // OwnsTeam looks the team up itself and answers a vanished one as an error, so that case has
    // to be sorted out before AccessAnswer.
    if (!dao::IsErrNotFound(owns.status())) {
      RETURN_IF_ERROR(AccessAnswer(logger_, owns, caller, Refusal::kAccess, "a team"));
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<user::v1::CreateFacilityResponse> UserGrpcServer::CreateFacility(
    grpc::CallContext& ctx, const user::v1::CreateFacilityRequest& request) {
  LogEntry(logger_, "CreateFacility", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(model::Facility facility,
                   FacilityOfRequest(request.has_facility(), request.facility()));
  // The findings pass through WithTextCaps before they are answered. Validation comes ahead of the
  // link checks, so an invalid facility is refused before any access is examined.
  RETURN_IF_ERROR(
      ValidationAnswer(logger_, "facility", WithTextCaps(facility, ValidateFacility(facility))));
  {
    chassislocator::LookupMemo memo = NewMemo();
    RETURN_IF_ERROR(CheckFacilityLinks(ctx, caller, facility, nullptr, memo));
  }
  // Dropping comes first and the caller is set afterwards, so a creator or updater named in the
  // message never reaches the store.
  DropAuditFields(facility);
  facility.created_by_user_id = caller;
  facility.updated_by_user_id = caller;
  if (absl::Status status = c_.facilities_dao.Create(facility); !status.ok()) {
    return InternalAnswer(logger_, "Failed creating new facility", status);
  }
  user::v1::CreateFacilityResponse response;
  *response.mutable_facility() = model::ToPB(facility);
  return response;
}

absl::StatusOr<user::v1::FindFacilityResponse> UserGrpcServer::FindFacility(
    grpc::CallContext& ctx, const user::v1::FindFacilityRequest& request) {
  LogEntry(logger_, "FindFacility", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::Facility> stored = c_.facilities_dao.FindByID(request.id());
  if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding facility");
  chassislocator::LookupMemo memo = NewMemo();
  // Access follows from the stored record, so the lookup has to come first. An unknown identifier
  // is therefore answered as a lookup failure and not as a refusal.
  RETURN_IF_ERROR(AccessAnswer(logger_, canReadFacility(ctx, caller, *stored, memo), caller,
                               Refusal::kAccess, "a facility"));
  user::v1::FindFacilityResponse response;
  *response.mutable_facility() = model::ToPB(*stored);
  return response;
}

absl::StatusOr<user::v1::FindFacilitiesResponse> UserGrpcServer::FindFacilities(
    grpc::CallContext& ctx, const user::v1::FindFacilitiesRequest& request) {
  LogEntry(logger_, "FindFacilities", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  dao::FacilityFilter filter;
  dao::FromPB(request.has_filter() ? &request.filter() : nullptr, filter);
  absl::StatusOr<std::vector<model::Facility>> facilities =
      c_.facilities_dao.FindAllWhere(filter, {});
  if (!facilities.ok()) {
    return InternalAnswer(logger_, "Failed finding facilities", facilities.status());
  }
  // Shared by all access checks of the listing, so facilities with common owners or ancestors can
  // share lookups.
  chassislocator::LookupMemo memo = NewMemo();
  user::v1::FindFacilitiesResponse response;
  for (const model::Facility& facility : *facilities) {
    // A failed check ends the whole listing, while a plain "no" only leaves that facility out. The
    // caller thus never takes a list cut short by an error for a complete one.
    absl::StatusOr<bool> readable = canReadFacility(ctx, caller, facility, memo);
    if (!readable.ok()) return InternalAnswer(logger_, "Failed checking access", readable.status());
    if (*readable) *response.add_facilities() = model::ToPB(facility);
  }
  return response;
}

absl::StatusOr<user::v1::UpdateFacilityResponse> UserGrpcServer::UpdateFacility(
    grpc::CallContext& ctx, const user::v1::UpdateFacilityRequest& request) {
  LogEntry(logger_, "UpdateFacility", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(model::Facility update,
                   FacilityOfRequest(request.has_facility(), request.facility()));
  // Runs on the update as sent, before anything stored is read for it. The self-reference check
  // relies on update.id, the same identifier that selects the stored record below.
  RETURN_IF_ERROR(ValidationAnswer(logger_, "facility", ValidateFacility(update)));
  absl::StatusOr<model::Facility> stored = c_.facilities_dao.FindByID(update.id);
  if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding facility");
  RETURN_IF_ERROR(ValidationAnswer(logger_, "facility", ChangedTextCaps(update, *stored)));
  {
    chassislocator::LookupMemo memo = NewMemo();
    // Judged on the stored facility, so the owners named in the update cannot grant the right to
    // make it.
    RETURN_IF_ERROR(AccessAnswer(logger_, canWriteFacility(ctx, caller, *stored, memo), caller,
                                 Refusal::kAccess, "a facility"));
    // Needs the stored record as it was before Assign, since comparing the two is what tells added
    // links from old ones.
    RETURN_IF_ERROR(CheckFacilityLinks(ctx, caller, update, &*stored, memo));
  }
  // The message carries neither the owning group nor the location: keep what is stored, or
  // every update would take the group's read access away and lose the location.
  update.owner_group_id = stored->owner_group_id;
  update.location = stored->location;
  // Comes after the two fields above are carried over, as Assign copies from `update`. The updater
  // is set last, so the caller stands whatever the message named.
  stored->Assign(update);
  stored->updated_by_user_id = caller;
  if (absl::Status status = c_.facilities_dao.Update(*stored); !status.ok()) {
    return InternalAnswer(logger_, "Failed updating facility", status);
  }
  user::v1::UpdateFacilityResponse response;
  *response.mutable_facility() = model::ToPB(*stored);
  return response;
}

absl::StatusOr<user::v1::DeleteFacilityResponse> UserGrpcServer::DeleteFacility(
    grpc::CallContext& ctx, const user::v1::DeleteFacilityRequest& request) {
  LogEntry(logger_, "DeleteFacility", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::Facility> stored = c_.facilities_dao.FindByID(request.id());
  if (!stored.ok()) {
    return LookupFailure(logger_, stored.status(), "Failed finding facility", "No such facility");
  }
  chassislocator::LookupMemo memo = NewMemo();
  // Uses the same write rule as an update, but kDelete selects the refusal for a deletion.
  RETURN_IF_ERROR(AccessAnswer(logger_, canWriteFacility(ctx, caller, *stored, memo), caller,
                               Refusal::kDelete, "a facility"));
  // A soft deletion that is also given the caller. It runs only after the access check has passed.
  if (absl::Status status = c_.facilities_dao.DeleteSoftlyByID(request.id(), caller);
      !status.ok()) {
    return InternalAnswer(logger_, "Failed deleting facility", status);
  }
  return user::v1::DeleteFacilityResponse();
}

}  // namespace vornal::usergrpcserver
