// The five device operations.

#include <algorithm>

#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/chassis_types_dao.h"
#include "cmd/api/storage/dao/device_filter.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/fan_profiles_dao.h"
#include "cmd/api/storage/dao/hats_dao.h"
#include "cmd/api/storage/dao/netboot_profiles_dao.h"
#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/dao/projection.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/chassis_pb.h"
#include "cmd/api/storage/model/chassis_type.h"
#include "cmd/api/storage/model/chassis_type_pb.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/device_pb.h"
#include "cmd/api/storage/model/facility_pb.h"
#include "cmd/api/storage/model/fan_profile.h"
#include "cmd/api/storage/model/hat.h"
#include "cmd/api/storage/model/netboot_profile.h"
#include "cmd/api/storage/model/plan.h"
#include "cmd/api/storage/model/plan_pb.h"
#include "cmd/api/usergrpcserver/batched_listing.h"
#include "cmd/api/usergrpcserver/chassis_access.h"
#include "cmd/api/usergrpcserver/device_access.h"
#include "cmd/api/usergrpcserver/reconfiguration_queue.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/chassislocator/lookup_memo.h"
#include "internal/devicelocator/device_locator.h"
#include "pkg/stringarray/stringarray.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

// The request's device as a record: absent, or with OEM text that is not a JSON object, is
// refused before anything is looked up (the half-converted record would lose its owner and its
// reserving service instance). An indicator number outside the enumeration converts to no
// name; it is kept as an empty scheme so that validation answers its finding.
absl::StatusOr<model::Device> DeviceOfRequest(bool has_device, const user::v1::Device& message) {
  // The message is a plain reference and cannot show that it is missing, so the caller passes the
  // presence flag beside it. Without this test a request without a device would be converted from
  // the default message.
  if (!has_device) return absl::InvalidArgumentError("A device is required");
  model::Device device;
  // The conversion error keeps its text but gets the InvalidArgument code, since the fault lies in
  // the request and not in the server.
  if (absl::Status status = model::FromPB(message, device); !status.ok()) {
    return absl::InvalidArgumentError(status.message());
  }
  // has_indicator_led separates two cases that both leave the scheme absent after conversion. A
  // message that sets no indicator stays absent and skips the scheme check in ValidateDevice,
  // while one that sets an unknown number gets a present scheme and is therefore checked.
  if (message.has_indicator_led() && !device.ident_scheme.has_value()) device.ident_scheme = "";
  return device;
}

// True only when group, team and user owner are all empty. The creator does not count, since it
// has no right of its own over a device. UpdateDevice uses this to decide whether the caller
// becomes the owner user.
bool NamesNoDeviceOwner(const model::Device& device) {
  return device.owner_group_id.empty() && device.owner_team_id.empty() &&
         device.owner_user_id.empty();
}

// Ancestry is worked out for each answer and written to the message, not to the record. Assign
// replaces what the lists held, so nothing that ToPB may have put there is mixed with the computed
// identifiers.
void AddDeviceAncestry(const std::vector<std::string>& chasses,
                       const std::vector<std::string>& facilities, user::v1::Device& message) {
  message.mutable_ancestor_chassis_ids()->Assign(chasses.begin(), chasses.end());
  message.mutable_ancestor_facility_ids()->Assign(facilities.begin(), facilities.end());
}

}  // namespace

// Runs the chassis walk and then the facility walk on the same memo, so the second can use records
// that the first has loaded. It answers both lists or an error, never one list alone. Each failure
// is logged here because CreateDevice and UpdateDevice drop the error and answer without ancestry.
absl::StatusOr<UserGrpcServer::Ancestry> UserGrpcServer::findDeviceAncestry(
    const model::Device& device, chassislocator::LookupMemo& memo) const {
  Ancestry ancestry;
  absl::StatusOr<std::vector<std::string>> chasses =
      c_.device_locator.FindChassisAncestry(device, &memo);
  if (!chasses.ok()) {
    logger_.Error("Failed finding chassis ancestry", {{"error", chasses.status()}});
    return chasses.status();
  }
  ancestry.chasses = *std::move(chasses);
  absl::StatusOr<std::vector<std::string>> facilities =
      c_.device_locator.FindFacilityAncestry(device, &memo);
  if (!facilities.ok()) {
    logger_.Error("Failed finding facility ancestry", {{"error", facilities.status()}});
    return facilities.status();
  }
  ancestry.facilities = *std::move(facilities);
  return ancestry;
}

// Supplies the server's stores and the call's memo to the free function. The namespace qualifier
// is needed: inside a member function the plain name finds this member first and hides the free
// function of the same name.
absl::StatusOr<bool> UserGrpcServer::canWriteDevice(const std::string& user_id,
                                                    const model::Device& device,
                                                    chassislocator::LookupMemo& memo) const {
  return usergrpcserver::canWriteDevice(c_.groups_dao, c_.teams_dao, user_id, device, &memo);
}

// The read counterpart, qualified for the same reason. FindDevice turns its result into a refusal
// through AccessAnswer, while FindDevices uses it to leave devices out of the listing.
absl::StatusOr<bool> UserGrpcServer::canReadDevice(const std::string& user_id,
                                                   const model::Device& device,
                                                   chassislocator::LookupMemo& memo) const {
  return usergrpcserver::canReadDevice(c_.groups_dao, c_.teams_dao, user_id, device, &memo);
}

// Checks that the caller may make each link that `device` adds compared with `stored`; a null
// `stored` means a new device, where every link that is set counts as added. A chassis needs write
// access, a HAT or profile must be the caller's own creation, and an owner group or team must be
// owned by the caller. The first refusal or lookup error ends the check, so later links are not
// looked at.
absl::Status UserGrpcServer::CheckDeviceLinks(const std::string& caller,
                                              const model::Device& device,
                                              const model::Device* stored,
                                              chassislocator::LookupMemo& memo) const {
  // A link the stored device already holds was checked when it was made. A linked record that
  // does not exist is left to the store's reference check.
  auto newly = [stored](const std::string& id, const std::string model::Device::*member) {
    // The member pointer lets one test serve every link field. With a stored hat_id of "h1", an
    // update to "h1" is not new, "h2" is, and an empty identifier never is, so removing a link
    // needs no right to the linked record.
    return !id.empty() && (stored == nullptr || stored->*member != id);
  };
  // Shared by the three record kinds whose link depends on the creator. `found` is generic because
  // each store answers its own record type; all that is needed of it is a status and a
  // created_by_user_id.
  auto creator_link = [&](const auto& found, std::string_view kind) -> absl::Status {
    // This must come before the access answer. Otherwise the not-found error would travel on as a
    // failed access check instead of being left to the reference check.
    if (dao::IsErrNotFound(found.status())) return absl::OkStatus();
    // Both arms are spelled out as StatusOr<bool> because a bool and a Status have no common type
    // for the conditional operator. A lookup error thus reaches AccessAnswer as an error and is
    // not mistaken for a plain "no".
    absl::StatusOr<bool> allowed =
        found.ok() ? absl::StatusOr<bool>(CreatedBy(found->created_by_user_id, caller))
                   : absl::StatusOr<bool>(found.status());
    return AccessAnswer(logger_, allowed, caller, Refusal::kAccess, kind);
  };

  // Placing a device in a chassis takes write access to that chassis, not just read access. The
  // record comes through the memo, which canWriteChassis then uses for its own lookups.
  if (newly(device.chassis_id, &model::Device::chassis_id)) {
    const absl::StatusOr<model::Chassis>& chassis = memo.Chassis(device.chassis_id);
    if (!dao::IsErrNotFound(chassis.status())) {
      absl::StatusOr<bool> allowed =
          chassis.ok() ? canWriteChassis(caller, *chassis, memo) : chassis.status();
      RETURN_IF_ERROR(AccessAnswer(logger_, allowed, caller, Refusal::kAccess, "a chassis"));
    }
  }
  if (newly(device.hat_id, &model::Device::hat_id)) {
    RETURN_IF_ERROR(creator_link(c_.hats_dao.FindByID(device.hat_id), "a HAT"));
  }
  if (newly(device.fan_profile_id, &model::Device::fan_profile_id)) {
    RETURN_IF_ERROR(
        creator_link(c_.fan_profiles_dao.FindByID(device.fan_profile_id), "a fanProfile"));
  }
  if (newly(device.netboot_profile_id, &model::Device::netboot_profile_id)) {
    RETURN_IF_ERROR(creator_link(c_.netboot_profiles_dao.FindByID(device.netboot_profile_id),
                                 "a netboot profile"));
  }
  // OwnsGroup does the lookup itself, so a vanished group shows up as its error status. That
  // status has to be tested before AccessAnswer sees the result; the team link below follows the
  // same pattern.
  if (newly(device.owner_group_id, &model::Device::owner_group_id)) {
    absl::StatusOr<bool> owns = OwnsGroup(c_.groups_dao, caller, device.owner_group_id, &memo);
    if (!dao::IsErrNotFound(owns.status())) {
      RETURN_IF_ERROR(AccessAnswer(logger_, owns, caller, Refusal::kAccess, "a group"));
    }
  }
  if (newly(device.owner_team_id, &model::Device::owner_team_id)) {
    absl::StatusOr<bool> owns = OwnsTeam(c_.teams_dao, caller, device.owner_team_id, &memo);
    if (!dao::IsErrNotFound(owns.status())) {
      RETURN_IF_ERROR(AccessAnswer(logger_, owns, caller, Refusal::kAccess, "a team"));
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<user::v1::CreateDeviceResponse> UserGrpcServer::CreateDevice(
    grpc::CallContext& ctx, const user::v1::CreateDeviceRequest& request) {
  LogEntry(logger_, "CreateDevice", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(model::Device device, DeviceOfRequest(request.has_device(), request.device()));
  // The agent gateway and the reservation logic own these: an agent identifier taken from
  // another device would capture that agent's start-up.
  device.agent_id.clear();
  device.reserved_at.reset();
  device.reserved_by_user_id.clear();
  device.reserved_by_service_instance_id.clear();
  // ValidateDevice also changes the device: when it has no findings it lower-cases the MAC
  // addresses, and Create below stores that form. With post_new true, any live device that holds
  // one of the addresses is a duplicate, whatever its identifier.
  RETURN_IF_ERROR(ValidationAnswer(
      logger_, "device", WithTextCaps(device, ValidateDevice(device, /*post_new=*/true))));
  {
    // This memo lives only for the link checks. It is gone before the write, so the ancestry
    // lookup further down starts with a fresh one and does not answer from records read before the
    // device was stored.
    chassislocator::LookupMemo memo = NewMemo();
    RETURN_IF_ERROR(CheckDeviceLinks(caller, device, nullptr, memo));
  }

  // The audit fields of the request are dropped first and the two user fields set afterwards. In
  // this order the caller's identity is what gets stored, whatever the message named as creator or
  // updater.
  DropAuditFields(device);
  device.created_by_user_id = caller;
  device.updated_by_user_id = caller;
  if (absl::Status status = c_.devices_dao.Create(device); !status.ok()) {
    return InternalAnswer(logger_, "Failed creating new device", status);
  }
  // Submitted only after Create has succeeded, and before the answer is built. A stored device is
  // therefore queued even if serializing it fails below.
  queue_.Submit(caller, {device.id});

  absl::StatusOr<user::v1::Device> message = model::ToPB(device);
  if (!message.ok()) {
    return InternalAnswer(logger_, "Failed serializing newly added device", message.status());
  }
  chassislocator::LookupMemo memo = NewMemo();
  // The device is already stored at this point, so a failed ancestry lookup does not fail the
  // call: the answer then carries no computed ancestry. FindDevice, which writes nothing, answers
  // the same failure as an error.
  if (absl::StatusOr<Ancestry> ancestry = findDeviceAncestry(device, memo); ancestry.ok()) {
    AddDeviceAncestry(ancestry->chasses, ancestry->facilities, *message);
  }
  user::v1::CreateDeviceResponse response;
  *response.mutable_device() = *std::move(message);
  return response;
}

absl::StatusOr<user::v1::FindDeviceResponse> UserGrpcServer::FindDevice(
    grpc::CallContext& ctx, const user::v1::FindDeviceRequest& request) {
  LogEntry(logger_, "FindDevice", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::Device> stored = c_.devices_dao.FindByID(request.id());
  if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding device");
  chassislocator::LookupMemo memo = NewMemo();
  // The check needs the stored record, as the rights follow from its owners. It comes before
  // ancestry and side-loads, so a caller without read access gets neither.
  RETURN_IF_ERROR(AccessAnswer(logger_, canReadDevice(caller, *stored, memo), caller,
                               Refusal::kAccess, "a device"));
  absl::StatusOr<Ancestry> ancestry = findDeviceAncestry(*stored, memo);
  if (!ancestry.ok()) {
    return InternalAnswer(logger_, "Failed finding chassis ancestry", ancestry.status());
  }

  user::v1::FindDeviceResponse response;
  if (request.include_related()) {
    // Side-loads carry only what the caller may read; chassis types and plans are catalogue.
    user::v1::FindDeviceResponse::Related& related = *response.mutable_related();
    // Uses the memo that has served the access check and the ancestry walk, so places loaded there
    // can be reused. The three related lists are filled in place.
    SideLoadPlaces(ctx, caller, ancestry->chasses, ancestry->facilities, memo,
                   *related.mutable_chasses(), *related.mutable_chassis_types(),
                   *related.mutable_facilities());

    // Depends on the call and not on the plan, so it is decided once before the loop.
    const bool private_metadata = MaySeePrivateMetadata(ctx);
    for (const std::string& id : stored->compatible_plan_ids) {
      absl::StatusOr<model::Plan> plan = c_.plans_dao.FindByID(id);
      // A plan that cannot be loaded or serialized is logged and left out, and the rest of the
      // answer stands. With plans p1, p2 and p3 where p2 fails, the caller receives p1 and p3.
      if (!plan.ok()) {
        LogSideLoadFailure(logger_, "Failed loading plan for sideload", plan.status());
        continue;
      }
      // Emptied before the conversion, so the private part never enters the message. `plan` is a
      // local copy and is not written back to the store.
      if (!private_metadata) plan->private_metadata = model::FreeFormMap();
      absl::StatusOr<user::v1::Plan> message = model::ToPB(*plan);
      if (!message.ok()) {
        LogSideLoadFailure(logger_, "Failed serializing plan for sideload", message.status());
        continue;
      }
      *related.add_plans() = *std::move(message);
    }
  }

  absl::StatusOr<user::v1::Device> message = model::ToPB(*stored);
  if (!message.ok()) return InternalAnswer(logger_, "Failed serializing device", message.status());
  AddDeviceAncestry(ancestry->chasses, ancestry->facilities, *message);
  *response.mutable_device() = *std::move(message);
  return response;
}

absl::StatusOr<user::v1::FindDevicesResponse> UserGrpcServer::FindDevices(
    grpc::CallContext& ctx, const user::v1::FindDevicesRequest& request) {
  LogEntry(logger_, "FindDevices", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(const dao::Projection requested, dao::ProjectionFromPB(request.projection()));
  // canReadDevice decides from the owner fields, so they must be loaded even when the request's
  // projection leaves them out. Without them a readable device would look as if it had no owner
  // and drop out of the listing.
  const dao::Projection projection = dao::ProjectionWithOwners(requested);
  dao::DeviceFilter filter;
  dao::FromPB(request.has_filter() ? &request.filter() : nullptr, filter);

  // One memo serves the whole listing, from the access checks to the ancestry of the kept devices.
  // Devices that share a group, team or chassis can share its lookup.
  chassislocator::LookupMemo memo = NewMemo();
  std::vector<model::Device> kept;
  // ReadInBatches answers errors from both lambdas through one status. This flag records whether
  // the latest fetch failed, which tells a raw store error from one that keep_readable has already
  // turned into an answer.
  bool store_failed = false;
  // An unreadable device is left out without any sign to the caller, while a failed check ends the
  // listing, since a shorter list would look complete. Kept devices are moved, so the source
  // element must not be read as a device afterwards.
  auto keep_readable = [&](model::Device& device) -> absl::Status {
    absl::StatusOr<bool> readable = canReadDevice(caller, device, memo);
    if (!readable.ok()) return InternalAnswer(logger_, "Failed checking access", readable.status());
    if (*readable) kept.push_back(std::move(device));
    return absl::OkStatus();
  };
  auto fetch = [&](const dao::DeviceFilter& page) {
    absl::StatusOr<std::vector<model::Device>> devices =
        c_.devices_dao.FindAllWhere(page, projection);
    store_failed = !devices.ok();
    return devices;
  };
  // Inherited ownership has its own store query, read in one go and not in batches. No reader
  // restriction is passed to it, so keep_readable alone decides what the caller sees.
  if (filter.inherited_owner_group_id.has_value()) {
    absl::StatusOr<std::vector<model::Device>> devices =
        c_.devices_dao.FindAllForGroup(*filter.inherited_owner_group_id, projection);
    if (!devices.ok()) return InternalAnswer(logger_, "Failed finding devices", devices.status());
    for (model::Device& device : *devices) RETURN_IF_ERROR(keep_readable(device));
  } else {
    // The store reads only the devices of owners that can grant the caller access; each is
    // still checked, as the owners' records may change while the listing reads.
    absl::StatusOr<dao::DeviceReaders> readers =
        DeviceReadersOf(c_.groups_dao, c_.teams_dao, caller);
    if (!readers.ok()) return InternalAnswer(logger_, "Failed checking access", readers.status());
    filter.readers = *std::move(readers);
    if (absl::Status read = ReadInBatches(filter, fetch, keep_readable); !read.ok()) {
      // Only a store error still needs logging and wrapping here. An error from keep_readable is
      // already an Internal answer and passes through unchanged.
      if (store_failed) return InternalAnswer(logger_, "Failed finding devices", read);
      return read;
    }
  }

  user::v1::FindDevicesResponse response;
  // Conversion starts only after all reading and checking is done. One device that fails to
  // serialize or to yield its ancestry fails the whole call, so the caller never gets a partial
  // listing.
  for (const model::Device& device : kept) {
    absl::StatusOr<user::v1::Device> message = model::ToPB(device);
    if (!message.ok()) {
      return InternalAnswer(logger_, "Failed serializing device", message.status());
    }
    absl::StatusOr<Ancestry> ancestry = findDeviceAncestry(device, memo);
    if (!ancestry.ok()) {
      return InternalAnswer(logger_, "Failed finding chassis ancestry", ancestry.status());
    }
    AddDeviceAncestry(ancestry->chasses, ancestry->facilities, *message);
    *response.add_devices() = *std::move(message);
  }
  return response;
}

absl::StatusOr<user::v1::UpdateDeviceResponse> UserGrpcServer::UpdateDevice(
    grpc::CallContext& ctx, const user::v1::UpdateDeviceRequest& request) {
  LogEntry(logger_, "UpdateDevice", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(model::Device update, DeviceOfRequest(request.has_device(), request.device()));
  // With post_new false the device may keep its own MAC addresses: a holder with the same
  // identifier as the update is no duplicate, a holder with another one is. Validation comes
  // before the lookup, so an invalid update of an unknown device answers the findings.
  RETURN_IF_ERROR(ValidationAnswer(logger_, "device", ValidateDevice(update, /*post_new=*/false)));

  absl::StatusOr<model::Device> stored = c_.devices_dao.FindByID(update.id);
  if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding device");
  // A separate step after the lookup, because it needs the stored record beside the update.
  RETURN_IF_ERROR(ValidationAnswer(logger_, "device", ChangedTextCaps(update, *stored)));
  {
    chassislocator::LookupMemo memo = NewMemo();
    // Write access is judged on the stored owners, not on those in the update. Otherwise a caller
    // could name itself as owner in the request and pass the check.
    RETURN_IF_ERROR(AccessAnswer(logger_, canWriteDevice(caller, *stored, memo), caller,
                                 Refusal::kAccess, "a device"));
    // Must run before stored->Assign(update) below. Once the update is copied over, its links
    // would equal the stored ones and none would count as new.
    RETURN_IF_ERROR(CheckDeviceLinks(caller, update, &*stored, memo));
  }

  // An update that names no owner at all makes the caller the owner user, so the device is not
  // left without one. Naming a group, a team or a user keeps that choice.
  if (NamesNoDeviceOwner(update)) update.owner_user_id = caller;
  // Assign copies the agent identifier and the reserving service instance from the message; the
  // user does not write them (UpdateUserFields leaves them as stored in any case).
  update.agent_id = stored->agent_id;
  update.reserved_by_service_instance_id = stored->reserved_by_service_instance_id;
  stored->Assign(update);
  // Set after Assign, so the caller stands as updater whatever the message carried.
  stored->updated_by_user_id = caller;
  if (absl::Status status = c_.devices_dao.UpdateUserFields(*stored); !status.ok()) {
    return InternalAnswer(logger_, "Failed updating device", status);
  }
  // Reached only when the write has succeeded. Just the identifier is passed, not the record held
  // here.
  queue_.Submit(caller, {stored->id});

  absl::StatusOr<user::v1::Device> message = model::ToPB(*stored);
  if (!message.ok()) return InternalAnswer(logger_, "Failed serializing device", message.status());
  chassislocator::LookupMemo memo = NewMemo();
  // As in CreateDevice, the change is already stored, so missing ancestry does not turn the call
  // into a failure. The new memo keeps the records read for the access checks out of this lookup.
  if (absl::StatusOr<Ancestry> ancestry = findDeviceAncestry(*stored, memo); ancestry.ok()) {
    AddDeviceAncestry(ancestry->chasses, ancestry->facilities, *message);
  }
  user::v1::UpdateDeviceResponse response;
  *response.mutable_device() = *std::move(message);
  return response;
}

absl::StatusOr<user::v1::DeleteDeviceResponse> UserGrpcServer::DeleteDevice(
    grpc::CallContext& ctx, const user::v1::DeleteDeviceRequest& request) {
  LogEntry(logger_, "DeleteDevice", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  // The record is needed before the deletion, since its owners decide who may delete it. The extra
  // text passed to LookupFailure is specific to deletion; FindDevice and UpdateDevice pass none.
  absl::StatusOr<model::Device> stored = c_.devices_dao.FindByID(request.id());
  if (!stored.ok()) {
    return LookupFailure(logger_, stored.status(), "Failed finding device", "No such device");
  }
  {
    chassislocator::LookupMemo memo = NewMemo();
    RETURN_IF_ERROR(AccessAnswer(logger_, canWriteDevice(caller, *stored, memo), caller,
                                 Refusal::kDelete, "a device"));
  }
  // The deletion is soft and is given the caller along with the identifier. If it fails, the call
  // ends here and nothing is queued.
  if (absl::Status status = c_.devices_dao.DeleteSoftlyByID(request.id(), caller); !status.ok()) {
    return InternalAnswer(logger_, "Failed deleting device", status);
  }
  // By identifier: the reconfigurer reads the deleted device and skips it, so nothing writes the
  // record from before the deletion back.
  queue_.Submit(caller, {stored->id});
  return user::v1::DeleteDeviceResponse();
}

}  // namespace vornal::usergrpcserver
