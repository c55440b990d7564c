// The five HAT operations.

#include <optional>
#include <utility>

#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/hat_filter.h"
#include "cmd/api/storage/dao/hats_dao.h"
#include "cmd/api/storage/dao/projection.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/device_pb.h"
#include "cmd/api/storage/model/hat.h"
#include "cmd/api/storage/model/hat_pb.h"
#include "cmd/api/usergrpcserver/hat_access.h"
#include "cmd/api/usergrpcserver/reconfiguration_queue.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/chassislocator/lookup_memo.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

// The request's HAT as a record; an absent message is refused before anything is looked up.
// The editor is never taken from the message: updates stamp it, creations leave it empty.
absl::StatusOr<model::Hat> HatOfRequest(bool has_hat, const user::v1::Hat& message) {
  // The presence flag comes separately because reading an absent protobuf message yields a default
  // instance, which looks like an empty HAT.
  if (!has_hat) return absl::InvalidArgumentError("A HAT is required");
  model::Hat hat;
  model::FromPB(message, hat);
  hat.updated_by_user_id.clear();
  return hat;
}

// A HAT as answered: without its editor.
user::v1::Hat HatMessage(const model::Hat& hat) {
  // Each HAT answered by these operations passes through here, so the editor is left out in one
  // place.
  user::v1::Hat message = model::ToPB(hat);
  message.clear_updated_by_user_id();
  return message;
}

}  // namespace

// Used when a HAT is created and when an update moves it to another device. The identifier should
// have passed ValidateHat first, so that an unknown device is reported as a finding.
absl::Status UserGrpcServer::CheckHatDevice(const std::string& caller,
                                            const std::string& device_id) const {
  // The store points this device's "hat" at the HAT (replacing the one it had), and its agent
  // is reconfigured with it: the caller must be able to write the device.
  absl::StatusOr<model::Device> device = c_.devices_dao.FindByID(device_id);
  // A new memo for each check, so no lookup remembered here carries over to a later one.
  chassislocator::LookupMemo memo = NewMemo();
  // A failed load, not-found included, becomes the check's error. A device that vanished after
  // validation therefore answers Internal, not PermissionDenied.
  const absl::StatusOr<bool> allowed =
      device.ok() ? canWriteDevice(caller, *device, memo) : absl::StatusOr<bool>(device.status());
  return AccessAnswer(logger_, allowed, caller, Refusal::kAccess, "a device");
}

// Runs after the write has succeeded, so it never returns an error: that would tell the caller
// that the change failed. Nothing is returned when the access check fails, when the caller may not
// read the device, or when the conversion fails; the first and last are logged.
std::optional<user::v1::Device> UserGrpcServer::ChangedDeviceMessage(
    const std::string& caller, const model::Device& device, std::string_view convert_text) const {
  chassislocator::LookupMemo memo = NewMemo();
  const absl::StatusOr<bool> readable = canReadDevice(caller, device, memo);
  if (!readable.ok()) {
    LogSideLoadFailure(logger_, "Failed checking access", readable.status());
    return std::nullopt;
  }
  // The HAT's creator need not be able to read the device (any more).
  if (!*readable) return std::nullopt;
  absl::StatusOr<user::v1::Device> message = model::ToPB(device);
  if (!message.ok()) {
    LogSideLoadFailure(logger_, convert_text, message.status());
    return std::nullopt;
  }
  return *std::move(message);
}

// The steps before Create can refuse the request without leaving a trace in the store. After
// Create the HAT exists, so later failures only leave the device out of the answer.
absl::StatusOr<user::v1::CreateHatResponse> UserGrpcServer::CreateHat(
    grpc::CallContext& ctx, const user::v1::CreateHatRequest& request) {
  LogEntry(logger_, "CreateHat", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(model::Hat hat, HatOfRequest(request.has_hat(), request.hat()));
  // Goes before the device check, which relies on a device identifier that is present and known.
  RETURN_IF_ERROR(ValidationAnswer(logger_, "HAT", WithTextCaps(hat, ValidateHat(hat))));
  RETURN_IF_ERROR(CheckHatDevice(caller, hat.device_id));

  // Also removes a creator sent in the message, so it has to precede the stamp on the next line.
  DropAuditFields(hat);
  hat.created_by_user_id = caller;
  if (absl::Status status = c_.hats_dao.Create(hat); !status.ok()) {
    return InternalAnswer(logger_, "Failed creating new HAT", status);
  }
  // Submitted only once the store has accepted the HAT, and before the side-load, whose failure
  // must not hold back the reconfiguration.
  queue_.Submit(caller, {hat.device_id});

  user::v1::CreateHatResponse response;
  *response.mutable_hat() = HatMessage(hat);
  // Read after Create so that the answer shows the device as the store left it, with the new HAT
  // fitted.
  absl::StatusOr<model::Device> device = c_.devices_dao.FindByID(hat.device_id);
  // Any failure is logged here, not-found included, since the device was there moments ago.
  // UpdateHat and DeleteHat pass over a missing device silently.
  if (!device.ok()) {
    LogSideLoadFailure(logger_, "Failed looking up changed device for sideload", device.status());
    return response;
  }
  if (std::optional<user::v1::Device> message =
          ChangedDeviceMessage(caller, *device, "Failed serializing device for sideload")) {
    *response.mutable_changed_device() = *std::move(message);
  }
  return response;
}

absl::StatusOr<user::v1::FindHatResponse> UserGrpcServer::FindHat(
    grpc::CallContext& ctx, const user::v1::FindHatRequest& request) {
  LogEntry(logger_, "FindHat", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::Hat> stored = c_.hats_dao.FindByID(request.id());
  if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding HAT");
  // Judged on the stored record, whose creator was stamped by CreateHat and not taken from a
  // message.
  RETURN_IF_ERROR(
      AccessAnswer(logger_, canReadHat(caller, *stored), caller, Refusal::kAccess, "a HAT"));
  user::v1::FindHatResponse response;
  *response.mutable_hat() = HatMessage(*stored);
  return response;
}

absl::StatusOr<user::v1::FindHatsResponse> UserGrpcServer::FindHats(
    grpc::CallContext& ctx, const user::v1::FindHatsRequest& request) {
  LogEntry(logger_, "FindHats", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  dao::HatFilter filter;
  // The store narrows the list to the caller's own HATs; the request contributes no filter of its
  // own.
  filter.created_by_user_id = caller;
  absl::StatusOr<std::vector<model::Hat>> hats =
      c_.hats_dao.FindAllWhere(filter, dao::Projection());
  if (!hats.ok()) return InternalAnswer(logger_, "Failed finding HATs", hats.status());
  user::v1::FindHatsResponse response;
  for (const model::Hat& hat : *hats) {
    // Applies the access rule again to each record, so what is answered depends on canReadHat and
    // not on the filter alone.
    if (canReadHat(caller, hat)) *response.add_hats() = HatMessage(hat);
  }
  return response;
}

// Rights are judged on the stored HAT, never on the sent one, whose creator is only a claim. The
// device left behind is noted before Assign, because it must be reconfigured as well.
absl::StatusOr<user::v1::UpdateHatResponse> UserGrpcServer::UpdateHat(
    grpc::CallContext& ctx, const user::v1::UpdateHatRequest& request) {
  LogEntry(logger_, "UpdateHat", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(const model::Hat update, HatOfRequest(request.has_hat(), request.hat()));
  // Refuses an empty device, so an update can move a HAT to another device but cannot leave it
  // without one.
  RETURN_IF_ERROR(ValidationAnswer(logger_, "HAT", ValidateHat(update)));

  absl::StatusOr<model::Hat> stored = c_.hats_dao.FindByID(update.id);
  if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding HAT");
  RETURN_IF_ERROR(ValidationAnswer(logger_, "HAT", ChangedTextCaps(update, *stored)));
  RETURN_IF_ERROR(
      AccessAnswer(logger_, canWriteHat(caller, *stored), caller, Refusal::kAccess, "a HAT"));
  // Taking the HAT off its device is the creator's right; fitting it to another needs that one.
  const std::string left_device_id = stored->device_id;
  // With "d1" stored, sending "d1" gives false and needs no right over the device; sending "d2"
  // gives true and needs the right to write "d2". It must be computed before Assign changes the
  // stored record.
  const bool moves = update.device_id != left_device_id;
  if (moves) RETURN_IF_ERROR(CheckHatDevice(caller, update.device_id));

  stored->Assign(update);
  // Follows Assign, because HatOfRequest emptied the editor in `update` and that blank must not
  // end up in the store.
  stored->updated_by_user_id = caller;
  if (absl::Status status = c_.hats_dao.Update(*stored); !status.ok()) {
    return InternalAnswer(logger_, "Failed updating HAT", status);
  }

  absl::StatusOr<model::Device> device = c_.devices_dao.FindByID(stored->device_id);
  // A device that no longer exists is no failure worth a log line; it is just missing from the
  // answer and the queue.
  if (!device.ok() && !dao::IsErrNotFound(device.status())) {
    LogSideLoadFailure(logger_, "Failed loading changed device record for sideload",
                       device.status());
  }
  // The device the HAT left has its "hat" cleared by the store; its agent must drop the HAT too.
  std::vector<std::string> reconfigure;
  // A move from "d1" to "d2" submits {"d2", "d1"}; an update that stays on "d1" submits {"d1"}
  // once.
  if (device.ok()) reconfigure.push_back(device->id);
  // Empty when the HAT was on no device before, in which case no other agent has anything to drop.
  if (moves && !left_device_id.empty()) reconfigure.push_back(left_device_id);
  queue_.Submit(caller, std::move(reconfigure));

  user::v1::UpdateHatResponse response;
  *response.mutable_hat() = HatMessage(*stored);
  // Only the device the HAT is on now is answered; the one it left is reconfigured but not sent
  // back.
  if (device.ok()) {
    if (std::optional<user::v1::Device> message = ChangedDeviceMessage(
            caller, *device, "Failed serializing device; unable to sideload")) {
      *response.mutable_changed_device() = *std::move(message);
    }
  }
  return response;
}

// The HAT is loaded before the deletion for two reasons: the creator test needs it, and its
// device_id is used afterwards to find the device whose agent must drop the HAT.
absl::StatusOr<user::v1::DeleteHatResponse> UserGrpcServer::DeleteHat(
    grpc::CallContext& ctx, const user::v1::DeleteHatRequest& request) {
  LogEntry(logger_, "DeleteHat", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::Hat> stored = c_.hats_dao.FindByID(request.id());
  if (!stored.ok()) {
    return LookupFailure(logger_, stored.status(), "Failed finding HAT", "No such HAT");
  }
  RETURN_IF_ERROR(
      AccessAnswer(logger_, canWriteHat(caller, *stored), caller, Refusal::kDelete, "a HAT"));
  if (absl::Status status = c_.hats_dao.DeleteSoftlyByID(request.id(), caller); !status.ok()) {
    return InternalAnswer(logger_, "Failed deleting HAT", status);
  }

  user::v1::DeleteHatResponse response;
  absl::StatusOr<model::Device> device = c_.devices_dao.FindByID(stored->device_id);
  // The HAT is already deleted, so neither outcome is an error for the caller. A missing device
  // has no agent to reconfigure, and the answer goes out without it.
  if (!device.ok()) {
    if (!dao::IsErrNotFound(device.status())) {
      LogSideLoadFailure(logger_, "Failed loading changed device record", device.status());
    }
    return response;
  }
  // Submitted before the readability check inside ChangedDeviceMessage: the agent must drop the
  // HAT even when the caller may not see the device.
  queue_.Submit(caller, {device->id});
  if (std::optional<user::v1::Device> message =
          ChangedDeviceMessage(caller, *device, "Failed serializing device; unable to sideload")) {
    *response.mutable_changed_device() = *std::move(message);
  }
  return response;
}

}  // namespace vornal::usergrpcserver
