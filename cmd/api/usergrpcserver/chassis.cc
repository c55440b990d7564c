// The five chassis operations.

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/chassis_types_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/facilities_dao.h"
#include "cmd/api/storage/dao/projection.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/chassis_pb.h"
#include "cmd/api/storage/model/chassis_type.h"
#include "cmd/api/storage/model/chassis_type_pb.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/device_pb.h"
#include "cmd/api/storage/model/facility_pb.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/model/team.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/usergrpcserver/reconfiguration_queue.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/chassislocator/lookup_memo.h"
#include "pkg/stringarray/stringarray.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

// An enumeration number that names no member converts to no name, which would store the field
// as unset; a text outside every table makes validation answer the field's own finding.
void KeepUnknownEnumsForValidation(const user::v1::Chassis& message, model::Chassis& chassis) {
  // The marker is "#" plus the number: if 99 names no member, the text becomes "#99".
  auto unknown = [](int number) { return absl::StrCat("#", number); };
  // Both tests are needed: an absent field must stay empty, and a number that did convert to a
  // name must keep it.
  if (message.has_type() && chassis.type.empty()) chassis.type = unknown(message.type());
  if (message.has_environmental_class() && chassis.environmental_class.empty()) {
    chassis.environmental_class = unknown(message.environmental_class());
  }
  if (message.has_thermal_direction() && chassis.thermal_direction.empty()) {
    chassis.thermal_direction = unknown(message.thermal_direction());
  }
}

// Tells whether all three owner fields are empty; UpdateChassis then makes the caller the owner.
bool NamesNoOwner(const model::Chassis& chassis) {
  return chassis.owner_group_id.empty() && chassis.owner_team_id.empty() &&
         chassis.owner_user_id.empty();
}

// Compares the three owner fields one by one, so moving a chassis from a group to a team counts as
// a difference even when both identifiers have the same text.
bool OwnersDiffer(const model::Chassis& a, const model::Chassis& b) {
  return a.owner_group_id != b.owner_group_id || a.owner_team_id != b.owner_team_id ||
         a.owner_user_id != b.owner_user_id;
}

// Exact match by linear search; an empty list contains nothing. CheckChassisLinks uses it to tell
// links that are already stored from new ones.
bool Lists(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The request's chassis as a record: absent, or with OEM text that is not a JSON object, is
// refused before anything is looked up (going on would store a half-converted record).
absl::StatusOr<model::Chassis> ChassisOfRequest(bool has_chassis,
                                                const user::v1::Chassis& message) {
  // Presence comes in as its own argument because protobuf's accessor returns a default message
  // for an unset field, which would look like a chassis with every field empty.
  if (!has_chassis) return absl::InvalidArgumentError("A chassis is required");
  model::Chassis chassis;
  // Whatever code the conversion failed with, the client gets an invalid argument, as the fault
  // lies in the request; the text is kept.
  if (absl::Status status = model::FromPB(message, chassis); !status.ok()) {
    return absl::InvalidArgumentError(status.message());
  }
  // Has to follow FromPB, since it looks for fields the conversion left empty, and has to come
  // before the callers validate the record.
  KeepUnknownEnumsForValidation(message, chassis);
  return chassis;
}

// Assign replaces the lists instead of appending to them. Callers run this after ToPB and before
// the message is moved into the response.
void AddAncestry(const std::vector<std::string>& chasses,
                 const std::vector<std::string>& facilities, user::v1::Chassis& message) {
  message.mutable_ancestor_chassis_ids()->Assign(chasses.begin(), chasses.end());
  message.mutable_ancestor_facility_ids()->Assign(facilities.begin(), facilities.end());
}

}  // namespace

// Checks that the caller may link to each record that the chassis newly names; the first refusal
// or failure ends it. A null stored means creation, where no link counts as already there.
// Otherwise links that are already stored are skipped, so a caller may save a chassis that keeps a
// link to a record they cannot write. With stored devices {d1, d2} and an update to {d2, d3}, only
// d3 is looked up.
absl::Status UserGrpcServer::CheckChassisLinks(grpc::CallContext& ctx, const std::string& caller,
                                               const model::Chassis& chassis,
                                               const model::Chassis* stored,
                                               chassislocator::LookupMemo& memo) const {
  // A linked record that does not exist is left to the store's reference check.
  auto chassis_link = [&](const std::string& id) -> absl::Status {
    // Three outcomes are told apart in this order: missing is accepted here, another lookup
    // failure is answered as a failed access check, and only a loaded record is dereferenced for
    // the permission check.
    const absl::StatusOr<model::Chassis>& linked = memo.Chassis(id);
    if (dao::IsErrNotFound(linked.status())) return absl::OkStatus();
    if (!linked.ok()) {
      return AccessAnswer(logger_, linked.status(), caller, Refusal::kAccess, "a chassis");
    }
    return AccessAnswer(logger_, canWriteChassis(caller, *linked, memo), caller, Refusal::kAccess,
                        "a chassis");
  };
  // Child and parent links both change the chassis at the other end, so each needs write access to
  // that chassis.
  for (const std::string& child : chassis.child_chassis_ids) {
    if (stored != nullptr && Lists(stored->child_chassis_ids, child)) continue;
    RETURN_IF_ERROR(chassis_link(child));
  }
  // An empty parent means there is no parent, so clearing the field asks for no check; an
  // unchanged one was accepted earlier.
  if (!chassis.parent_chassis_id.empty() &&
      (stored == nullptr || stored->parent_chassis_id != chassis.parent_chassis_id)) {
    RETURN_IF_ERROR(chassis_link(chassis.parent_chassis_id));
  }
  for (const std::string& device_id : chassis.device_ids) {
    if (stored != nullptr && Lists(stored->device_ids, device_id)) continue;
    absl::StatusOr<model::Device> device = c_.devices_dao.FindByID(device_id);
    // As with a linked chassis, a missing device is left to the store's reference check, and the
    // loop goes on to the next one.
    if (dao::IsErrNotFound(device.status())) continue;
    // A lookup failure takes the place of the permission result, so one AccessAnswer call handles
    // both and a failed lookup is not dereferenced.
    absl::StatusOr<bool> allowed =
        device.ok() ? canWriteDevice(caller, *device, memo) : device.status();
    RETURN_IF_ERROR(AccessAnswer(logger_, allowed, caller, Refusal::kAccess, "a device"));
  }
  // Same pattern as the parent link, except that the permission check for a facility also needs
  // the call context.
  if (!chassis.facility_id.empty() &&
      (stored == nullptr || stored->facility_id != chassis.facility_id)) {
    const absl::StatusOr<model::Facility>& facility = memo.Facility(chassis.facility_id);
    if (!dao::IsErrNotFound(facility.status())) {
      absl::StatusOr<bool> allowed =
          facility.ok() ? canWriteFacility(ctx, caller, *facility, memo) : facility.status();
      RETURN_IF_ERROR(AccessAnswer(logger_, allowed, caller, Refusal::kAccess, "a facility"));
    }
  }
  // Handing the chassis to a group requires that the caller owns that group. There is no separate
  // lookup here, so a missing group shows up as the status of OwnsGroup.
  if (!chassis.owner_group_id.empty() &&
      (stored == nullptr || stored->owner_group_id != chassis.owner_group_id)) {
    absl::StatusOr<bool> owns = OwnsGroup(c_.groups_dao, caller, chassis.owner_group_id, &memo);
    if (!dao::IsErrNotFound(owns.status())) {
      RETURN_IF_ERROR(AccessAnswer(logger_, owns, caller, Refusal::kAccess, "a group"));
    }
  }
  // The same rule for a team. Group and team are tested independently, so an update that changes
  // both has to pass both.
  if (!chassis.owner_team_id.empty() &&
      (stored == nullptr || stored->owner_team_id != chassis.owner_team_id)) {
    absl::StatusOr<bool> owns = OwnsTeam(c_.teams_dao, caller, chassis.owner_team_id, &memo);
    if (!dao::IsErrNotFound(owns.status())) {
      RETURN_IF_ERROR(AccessAnswer(logger_, owns, caller, Refusal::kAccess, "a team"));
    }
  }
  return absl::OkStatus();
}

// Adds the devices touched by a chassis write to the reply, in the order of ids. It runs once the
// write is done, so it returns nothing and cannot fail the call: a device that cannot be loaded,
// checked or serialized is logged and left out.
void UserGrpcServer::SideLoadChangedDevices(
    const std::string& caller, const std::vector<std::string>& ids, std::string_view convert_text,
    google::protobuf::RepeatedPtrField<user::v1::Device>& changed,
    chassislocator::LookupMemo& memo) const {
  for (const std::string& id : ids) {
    // Read from the store after the chassis was written, so that the reply carries the device as
    // it stands now and not as it was before the call.
    absl::StatusOr<model::Device> device = c_.devices_dao.FindByID(id);
    absl::StatusOr<bool> readable =
        device.ok() ? canReadDevice(caller, *device, memo) : device.status();
    if (!readable.ok()) {
      LogSideLoadFailure(logger_, "Failed loading changed device for sideloading",
                         readable.status());
      continue;
    }
    // Being refused a device is an ordinary outcome, so it is left out without a log line, unlike
    // the failure above.
    if (!*readable) continue;
    absl::StatusOr<user::v1::Device> message = model::ToPB(*device);
    if (!message.ok()) {
      LogSideLoadFailure(logger_, convert_text, message.status());
      continue;
    }
    *changed.Add() = *std::move(message);
  }
}

// Everything that can refuse the request comes before the store is touched: conversion,
// validation, then link permissions. Once Create succeeds the chassis stays, whatever happens
// while the reply is built.
absl::StatusOr<user::v1::CreateChassisResponse> UserGrpcServer::CreateChassis(
    grpc::CallContext& ctx, const user::v1::CreateChassisRequest& request) {
  LogEntry(logger_, "CreateChassis", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(model::Chassis chassis,
                   ChassisOfRequest(request.has_chassis(), request.chassis()));
  // Creation has no stored record to compare with, so the text caps are checked together with the
  // other rules; UpdateChassis has to wait for the stored chassis.
  RETURN_IF_ERROR(
      ValidationAnswer(logger_, "chassis", WithTextCaps(chassis, ValidateChassis(chassis))));
  {
    // This memo lives only for the link checks. The reply uses a new one, so that nothing
    // remembered from before the write ends up in it.
    chassislocator::LookupMemo memo = NewMemo();
    RETURN_IF_ERROR(CheckChassisLinks(ctx, caller, chassis, nullptr, memo));
  }

  // Taken from the request before Create receives the record; the same list feeds both the queue
  // and the side-loaded devices.
  const std::vector<std::string> device_ids = chassis.device_ids;
  // Audit values sent by the client are cleared first and the caller is filled in afterwards; the
  // other way round the caller would be wiped too.
  DropAuditFields(chassis);
  chassis.created_by_user_id = caller;
  chassis.updated_by_user_id = caller;
  if (absl::Status status = c_.chasses_dao.Create(chassis); !status.ok()) {
    return InternalAnswer(logger_, "Failed creating new chassis", status);
  }
  // Submitted only after the store accepted the chassis, so a failed creation triggers no
  // reconfiguration.
  queue_.Submit(caller, device_ids);

  user::v1::CreateChassisResponse response;
  absl::StatusOr<user::v1::Chassis> message = model::ToPB(chassis);
  if (!message.ok()) {
    return InternalAnswer(logger_, "Failed serializing new chassis", message.status());
  }
  chassislocator::LookupMemo memo = NewMemo();
  // A failed ancestry lookup is tolerated because the chassis is already stored: the reply then
  // goes out without ancestor identifiers. FindChassis treats the same failure as an error.
  if (absl::StatusOr<Ancestry> ancestry = findChassisAncestry(chassis, memo); ancestry.ok()) {
    AddAncestry(ancestry->chasses, ancestry->facilities, *message);
  }
  *response.mutable_chassis() = *std::move(message);
  SideLoadChangedDevices(caller, device_ids, "Failed serializing changed device for sideloading",
                         *response.mutable_changed_devices(), memo);
  return response;
}

// The chassis and its ancestry are required, so failing to get either fails the call. The related
// records are extras: their failures are logged and the reply goes out without them.
absl::StatusOr<user::v1::FindChassisResponse> UserGrpcServer::FindChassis(
    grpc::CallContext& ctx, const user::v1::FindChassisRequest& request) {
  LogEntry(logger_, "FindChassis", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  chassislocator::LookupMemo memo = NewMemo();
  absl::StatusOr<model::Chassis> stored = c_.chasses_dao.FindByID(request.id());
  if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding chassis");
  // Access is settled before ancestry or related records are loaded, so a refused caller learns
  // nothing from them.
  RETURN_IF_ERROR(AccessAnswer(logger_, canReadChassis(caller, *stored, memo), caller,
                               Refusal::kAccess, "a chassis"));
  absl::StatusOr<Ancestry> ancestry = findChassisAncestry(*stored, memo);
  if (!ancestry.ok()) {
    return InternalAnswer(logger_, "Failed finding chassis ancestry", ancestry.status());
  }

  user::v1::FindChassisResponse response;
  if (request.include_related()) {
    // Taking the mutable message marks it as present, so a client that asked for related records
    // gets the field even when its lists are empty.
    user::v1::FindChassisResponse::Related& related = *response.mutable_related();
    // Without devices the query is skipped, so the store is not sent a filter with an empty
    // identifier list.
    if (!stored->device_ids.empty()) {
      dao::DeviceFilter filter;
      filter.ids = stored->device_ids;
      absl::StatusOr<std::vector<model::Device>> devices = c_.devices_dao.FindAllWhere(filter, {});
      if (!devices.ok()) {
        LogSideLoadFailure(logger_, "Failed loading devices for sideload", devices.status());
      } else {
        for (const model::Device& device : *devices) {
          // Reading the chassis does not imply reading its devices, so each one gets its own
          // check.
          absl::StatusOr<bool> readable = canReadDevice(caller, device, memo);
          if (!readable.ok()) {
            LogSideLoadFailure(logger_, "Failed loading devices for sideload", readable.status());
            continue;
          }
          if (!*readable) continue;
          absl::StatusOr<user::v1::Device> message = model::ToPB(device);
          if (!message.ok()) {
            LogSideLoadFailure(logger_, "Failed serializing device for sideload", message.status());
            continue;
          }
          *related.add_devices() = *std::move(message);
        }
      }
    }

    // The union covers the chasses above this one and its direct children in a single query:
    // ancestors {a, b} and children {c} ask for a, b and c.
    SideLoadPlaces(ctx, caller, stringarray::Union(ancestry->chasses, stored->child_chassis_ids),
                   ancestry->facilities, memo, *related.mutable_chasses(),
                   *related.mutable_chassis_types(), *related.mutable_facilities());
  }

  absl::StatusOr<user::v1::Chassis> message = model::ToPB(*stored);
  if (!message.ok()) return InternalAnswer(logger_, "Failed serializing chassis", message.status());
  AddAncestry(ancestry->chasses, ancestry->facilities, *message);
  *response.mutable_chassis() = *std::move(message);
  return response;
}

// Loads the matching chasses, keeps those the caller may read and converts only these. Any failure
// ends the whole call, since a shortened list would look complete to the client; chasses that are
// merely unreadable are dropped silently.
absl::StatusOr<user::v1::FindChassesResponse> UserGrpcServer::FindChasses(
    grpc::CallContext& ctx, const user::v1::FindChassesRequest& request) {
  LogEntry(logger_, "FindChasses", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(const dao::Projection requested, dao::ProjectionFromPB(request.projection()));
  // The access check below runs on these very records, so the owner fields are loaded even if the
  // client's projection leaves them out.
  const dao::Projection projection = dao::ProjectionWithOwners(requested);
  dao::ChassisFilter filter;
  // A null pointer stands for an absent filter; the accessor alone would return a default message
  // and hide the difference.
  dao::FromPB(request.has_filter() ? &request.filter() : nullptr, filter);
  absl::StatusOr<std::vector<model::Chassis>> chasses =
      c_.chasses_dao.FindAllWhere(filter, projection);
  if (!chasses.ok()) return InternalAnswer(logger_, "Failed finding chasses", chasses.status());

  // One memo serves all the chasses, so lookups for shared parents and facilities can be reused
  // between them.
  chassislocator::LookupMemo memo = NewMemo();
  // These point into the loaded vector, which must stay alive and unchanged until the reply is
  // built.
  std::vector<const model::Chassis*> kept;
  for (const model::Chassis& chassis : *chasses) {
    absl::StatusOr<bool> readable = canReadChassis(caller, chassis, memo);
    if (!readable.ok()) return InternalAnswer(logger_, "Failed checking access", readable.status());
    if (*readable) kept.push_back(&chassis);
  }

  user::v1::FindChassesResponse response;
  for (const model::Chassis* chassis : kept) {
    absl::StatusOr<user::v1::Chassis> message = model::ToPB(*chassis);
    if (!message.ok()) {
      return InternalAnswer(logger_, "Failed serializing chassis", message.status());
    }
    absl::StatusOr<Ancestry> ancestry = findChassisAncestry(*chassis, memo);
    if (!ancestry.ok()) {
      return InternalAnswer(logger_, "Failed finding chassis ancestry", ancestry.status());
    }
    AddAncestry(ancestry->chasses, ancestry->facilities, *message);
    *response.add_chasses() = *std::move(message);
  }
  return response;
}

// Validates the request, checks access and links against the stored record, works out what
// changed, writes, then queues devices and builds the reply. The comparisons must precede Assign,
// which overwrites the stored values they need.
absl::StatusOr<user::v1::UpdateChassisResponse> UserGrpcServer::UpdateChassis(
    grpc::CallContext& ctx, const user::v1::UpdateChassisRequest& request) {
  LogEntry(logger_, "UpdateChassis", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(model::Chassis update,
                   ChassisOfRequest(request.has_chassis(), request.chassis()));
  RETURN_IF_ERROR(ValidationAnswer(logger_, "chassis", ValidateChassis(update)));

  absl::StatusOr<model::Chassis> stored = c_.chasses_dao.FindByID(update.id);
  if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding chassis");
  // This check takes both records, because the caps concern the texts that the update changes; it
  // therefore cannot join the validation above, which runs before the lookup.
  RETURN_IF_ERROR(ValidationAnswer(logger_, "chassis", ChangedTextCaps(update, *stored)));
  {
    chassislocator::LookupMemo memo = NewMemo();
    // Write access is judged on the stored chassis. The owner fields of the update are only what
    // the client claims, and judging by them would let callers name themselves owner to get in.
    RETURN_IF_ERROR(AccessAnswer(logger_, canWriteChassis(caller, *stored, memo), caller,
                                 Refusal::kAccess, "a chassis"));
    RETURN_IF_ERROR(CheckChassisLinks(ctx, caller, update, &*stored, memo));
  }

  // Same identifiers in the same order count as unchanged; an owner change moves the devices'
  // inherited owners too.
  const bool devices_changed =
      stored->device_ids != update.device_ids || OwnersDiffer(*stored, update);
  // Kept as a flag because the stored facility is overwritten below; it decides whether facilities
  // are added to the reply.
  const bool facility_changed = stored->facility_id != update.facility_id;
  // The chassis type is part of each device's configuration.
  const bool type_changed = stored->chassis_type_id != update.chassis_type_id;
  // Copied, not referenced: Assign below replaces the originals, and the former devices and
  // facility are still needed after the write.
  const std::vector<std::string> old_device_ids = stored->device_ids;
  const std::string old_facility_id = stored->facility_id;
  // An update without an owner hands the chassis to the caller: owned by team t1 before and sent
  // with all three fields empty, it gets the caller as owner user. The link checks and the owner
  // comparison above have already run on the fields as sent.
  if (NamesNoOwner(update)) update.owner_user_id = caller;

  // The update is merged into the stored record, so whatever Assign does not take over keeps its
  // stored value. The editor is set afterwards so that the request cannot supply it.
  stored->Assign(update);
  stored->updated_by_user_id = caller;
  if (absl::Status status = c_.chasses_dao.Update(*stored); !status.ok()) {
    return InternalAnswer(logger_, "Failed updating chassis", status);
  }
  // Devices that left the chassis are affected as much as those that joined: old {d1, d2} and new
  // {d2, d3} give d1, d2 and d3.
  const std::vector<std::string> changed_device_ids =
      devices_changed ? stringarray::Union(old_device_ids, stored->device_ids)
                      : std::vector<std::string>();
  // Starts as a copy because the two lists differ on a type change: the chassis's current devices
  // are then queued as well, but not added to the reply as changed devices. If the device list
  // changed too, an identifier can occur twice here.
  std::vector<std::string> reconfigure = changed_device_ids;
  if (type_changed)
    reconfigure.insert(reconfigure.end(), stored->device_ids.begin(), stored->device_ids.end());
  queue_.Submit(caller, std::move(reconfigure));

  user::v1::UpdateChassisResponse response;
  absl::StatusOr<user::v1::Chassis> message = model::ToPB(*stored);
  if (!message.ok()) return InternalAnswer(logger_, "Failed serializing chassis", message.status());
  // A new memo, since the one used for the checks may remember records from before the update.
  chassislocator::LookupMemo memo = NewMemo();
  if (absl::StatusOr<Ancestry> ancestry = findChassisAncestry(*stored, memo); ancestry.ok()) {
    AddAncestry(ancestry->chasses, ancestry->facilities, *message);
  }
  *response.mutable_chassis() = *std::move(message);
  SideLoadChangedDevices(caller, changed_device_ids,
                         "Failed serializing changed device for sideload",
                         *response.mutable_changed_devices(), memo);

  // Both ends of a move are reported, the facility that lost the chassis and the one that gained
  // it. Failures are only logged, as the update is already stored.
  if (facility_changed) {
    auto side_load = [&](const std::string& id, std::string_view load_text) {
      // Empty means that the chassis was, or now is, in no facility: going from none to f1 reports
      // f1 alone.
      if (id.empty()) return;
      const absl::StatusOr<model::Facility>& facility = memo.Facility(id);
      absl::StatusOr<bool> readable =
          facility.ok() ? canReadFacility(ctx, caller, *facility, memo) : facility.status();
      if (!readable.ok()) {
        LogSideLoadFailure(logger_, load_text, readable.status());
        return;
      }
      if (*readable) *response.add_changed_facilities() = model::ToPB(*facility);
    };
    side_load(old_facility_id, "Failed loading changed facility for sideloading");
    side_load(stored->facility_id, "Failed loading changed case for sideloading");
  }
  return response;
}

// The chassis is read before it is deleted, because its device and parent identifiers drive
// everything after the deletion: the queue, the changed devices and the changed parent.
absl::StatusOr<user::v1::DeleteChassisResponse> UserGrpcServer::DeleteChassis(
    grpc::CallContext& ctx, const user::v1::DeleteChassisRequest& request) {
  LogEntry(logger_, "DeleteChassis", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::Chassis> stored = c_.chasses_dao.FindByID(request.id());
  if (!stored.ok()) {
    return LookupFailure(logger_, stored.status(), "Failed finding chassis", "No such chassis");
  }
  chassislocator::LookupMemo memo = NewMemo();
  // Deleting needs the same write permission as updating; only the kind of refusal given to the
  // answer differs.
  RETURN_IF_ERROR(AccessAnswer(logger_, canWriteChassis(caller, *stored, memo), caller,
                               Refusal::kDelete, "a chassis"));
  if (absl::Status status = c_.chasses_dao.DeleteSoftlyByID(request.id(), caller); !status.ok()) {
    return InternalAnswer(logger_, "Failed deleting chassis", status);
  }
  // The devices have lost their chassis, so they are queued once the deletion has succeeded.
  queue_.Submit(caller, stored->device_ids);

  user::v1::DeleteChassisResponse response;
  // A device that cannot be loaded or checked is logged and skipped, and one the caller may not
  // read is skipped silently.
  for (const std::string& id : stored->device_ids) {
    absl::StatusOr<model::Device> device = c_.devices_dao.FindByID(id);
    absl::StatusOr<bool> readable =
        device.ok() ? canReadDevice(caller, *device, memo) : device.status();
    if (!readable.ok()) {
      LogSideLoadFailure(logger_, "Failed loading changed device for sideloading",
                         readable.status());
      continue;
    }
    if (!*readable) continue;
    absl::StatusOr<user::v1::Device> message = model::ToPB(*device);
    if (!message.ok())
      return InternalAnswer(logger_, "Failed serializing device", message.status());
    *response.add_changed_devices() = *std::move(message);
  }

  // The parent is reported as changed too, provided the caller may read it; a chassis without a
  // parent adds nothing.
  if (!stored->parent_chassis_id.empty()) {
    // Read afresh: the deletion has just removed the child from it.
    absl::StatusOr<model::Chassis> parent = c_.chasses_dao.FindByID(stored->parent_chassis_id);
    absl::StatusOr<bool> readable =
        parent.ok() ? canReadChassis(caller, *parent, memo) : parent.status();
    if (!readable.ok()) {
      LogSideLoadFailure(logger_, "Failed loading changed parent chassis for sideloading",
                         readable.status());
    } else if (*readable) {
      absl::StatusOr<user::v1::Chassis> message = model::ToPB(*parent);
      if (!message.ok()) {
        LogSideLoadFailure(logger_, "Failed serializing changed parent chassis for sideload",
                           message.status());
      } else {
        *response.add_changed_chasses() = *std::move(message);
      }
    }
  }
  return response;
}

// Fills the related chasses, their types and the facilities for FindChassis. Every failure is
// logged and costs only the records concerned, so one part can come out empty while the others are
// filled.
void UserGrpcServer::SideLoadPlaces(
    grpc::CallContext& ctx, const std::string& caller, const std::vector<std::string>& chassis_ids,
    const std::vector<std::string>& facility_ids, chassislocator::LookupMemo& memo,
    google::protobuf::RepeatedPtrField<user::v1::Chassis>& chasses_out,
    google::protobuf::RepeatedPtrField<user::v1::ChassisType>& types_out,
    google::protobuf::RepeatedPtrField<user::v1::Facility>& facilities_out) const {
  std::vector<std::string> chassis_type_ids;
  if (!chassis_ids.empty()) {
    dao::ChassisFilter filter;
    filter.ids = chassis_ids;
    absl::StatusOr<std::vector<model::Chassis>> chasses = c_.chasses_dao.FindAllWhere(filter, {});
    if (!chasses.ok()) {
      LogSideLoadFailure(logger_, "Failed loading chasses for sideload", chasses.status());
    } else {
      for (const model::Chassis& chassis : *chasses) {
        absl::StatusOr<bool> readable = canReadChassis(caller, chassis, memo);
        if (!readable.ok()) {
          LogSideLoadFailure(logger_, "Failed loading chasses for sideload", readable.status());
          continue;
        }
        // Leaving here also keeps the chassis's type out of the list below, so the reply does not
        // hint at a chassis the caller may not read.
        if (!*readable) continue;
        // The side-loaded chasses are converted as stored; no ancestor identifiers are added to
        // them here.
        absl::StatusOr<user::v1::Chassis> message = model::ToPB(chassis);
        if (!message.ok()) {
          LogSideLoadFailure(logger_, "Failed serializing chassis for sideload", message.status());
          continue;
        }
        // Collected only after the conversion succeeded, so a type is requested only for a chassis
        // that goes into the reply.
        if (!chassis.chassis_type_id.empty()) chassis_type_ids.push_back(chassis.chassis_type_id);
        *chasses_out.Add() = *std::move(message);
      }
    }
  }

  // Several chasses often share a type: t2, t1, t2 becomes t2, t1, and each type is asked for
  // once.
  chassis_type_ids = stringarray::Unique(chassis_type_ids, /*preserve_order=*/true);
  if (!chassis_type_ids.empty()) {
    dao::ChassisTypeFilter filter;
    filter.ids = chassis_type_ids;
    absl::StatusOr<std::vector<model::ChassisType>> types =
        c_.chassis_types_dao.FindAllWhere(filter);
    if (!types.ok()) {
      LogSideLoadFailure(logger_, "Failed loading chassis types for sideload", types.status());
    } else {
      // No access check here: chassis types belong to the catalogue, which is reference data for
      // everybody.
      for (const model::ChassisType& type : *types) *types_out.Add() = model::ToPB(type);
    }
  }

  // Fetched one at a time through the memo, so a facility it already holds from the caller's
  // earlier lookups can be reused; the order of the identifiers is kept.
  for (const std::string& id : facility_ids) {
    const absl::StatusOr<model::Facility>& facility = memo.Facility(id);
    absl::StatusOr<bool> readable =
        facility.ok() ? canReadFacility(ctx, caller, *facility, memo) : facility.status();
    if (!readable.ok()) {
      LogSideLoadFailure(logger_, "Failed loading facility for sideload", readable.status());
      continue;
    }
    if (*readable) *facilities_out.Add() = model::ToPB(*facility);
  }
}

}  // namespace vornal::usergrpcserver
