// The five fan-profile operations.

#include <utility>

#include "cmd/api/storage/dao/device_filter.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/fan_profile_filter.h"
#include "cmd/api/storage/dao/fan_profiles_dao.h"
#include "cmd/api/storage/dao/projection.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/device_pb.h"
#include "cmd/api/storage/model/fan_profile.h"
#include "cmd/api/storage/model/fan_profile_pb.h"
#include "cmd/api/usergrpcserver/fan_profile_access.h"
#include "cmd/api/usergrpcserver/reconfiguration_queue.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/chassislocator/lookup_memo.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

// The largest value of an unsigned 8-bit field, not a percentage limit: 255 passes and 256 is
// refused. FanProfileFindings spells the same number out in its error text, so the two have to
// change together.
constexpr std::uint32_t kMaxFanSpeedPct = 255;

// The request's profile as a record, with which of its thresholds ask for a speed that the
// 8-bit record cannot hold (the conversion would store another speed). An absent message is
// refused before anything is looked up.
struct FanProfileRequest {
  model::FanProfile record;
  // One entry per threshold of the message, in the same order, because FanProfileFindings pairs
  // entry i with the record's threshold i.
  std::vector<bool> speeds_too_high;
};

// Measures the speeds on the message, where they still have their full width, and only then
// converts it. Thresholds with speeds 255 and 256 give {false, true}. A speed that is too high is
// not refused here: the flag travels with the record, so that the validation can report it
// together with its other findings.
absl::StatusOr<FanProfileRequest> FanProfileOfRequest(bool has_fan_profile,
                                                      const user::v1::FanProfile& message) {
  if (!has_fan_profile) return absl::InvalidArgumentError("A fan profile is required");
  FanProfileRequest request;
  for (const user::v1::FanProfile::Threshold& threshold : message.thresholds()) {
    request.speeds_too_high.push_back(threshold.speed_pct() > kMaxFanSpeedPct);
  }
  model::FromPB(message, request.record);
  return request;
}

// Shared by update and delete, so that both choose the devices to reconfigure by the same
// condition.
dao::DeviceFilter DevicesNamingFanProfile(const std::string& id) {
  dao::DeviceFilter filter;
  filter.fan_profile_id = id;
  return filter;
}

}  // namespace

// Validates the whole record, stamps the caller as creator and stores it. Text caps join the other
// findings here, so one answer lists them all; update checks its caps separately, since that check
// also needs the stored record.
absl::StatusOr<user::v1::CreateFanProfileResponse> UserGrpcServer::CreateFanProfile(
    grpc::CallContext& ctx, const user::v1::CreateFanProfileRequest& request) {
  LogEntry(logger_, "CreateFanProfile", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(FanProfileRequest given,
                   FanProfileOfRequest(request.has_fan_profile(), request.fan_profile()));
  const ValidationResult findings =
      WithTextCaps(given.record, FanProfileFindings(given.record, given.speeds_too_high));
  // A result that is not ok means that the check itself could not be completed, which is an
  // internal failure. Findings about the request are answered by the next step.
  if (!findings.ok()) {
    return InternalAnswer(logger_, "Failure validating fan profile", findings.status());
  }
  RETURN_IF_ERROR(ValidationAnswer(logger_, "fanProfile", findings));

  model::FanProfile& profile = given.record;
  // Clears before stamping; the other way round, the caller's identity could be wiped again. The
  // creator has to come from the authenticated call and not from the message, because
  // canWriteFanProfile grants access by this field alone.
  DropAuditFields(profile);
  profile.created_by_user_id = caller;
  profile.updated_by_user_id = caller;
  if (absl::Status status = c_.fan_profiles_dao.Create(profile); !status.ok()) {
    return InternalAnswer(logger_, "Failed creating new fanProfile", status);
  }
  // No device names a new profile yet: nothing to reconfigure.
  user::v1::CreateFanProfileResponse response;
  *response.mutable_fan_profile() = model::ToPB(profile);
  return response;
}

absl::StatusOr<user::v1::FindFanProfileResponse> UserGrpcServer::FindFanProfile(
    grpc::CallContext& ctx, const user::v1::FindFanProfileRequest& request) {
  LogEntry(logger_, "FindFanProfile", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  // The lookup has to precede the access check, which needs the creator held in the stored record.
  absl::StatusOr<model::FanProfile> stored = c_.fan_profiles_dao.FindByID(request.id());
  if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding fanProfile");
  RETURN_IF_ERROR(AccessAnswer(logger_, canReadFanProfile(caller, *stored), caller,
                               Refusal::kAccess, "a fanProfile"));
  user::v1::FindFanProfileResponse response;
  *response.mutable_fan_profile() = model::ToPB(*stored);
  return response;
}

// Lists the caller's own profiles; a caller without any gets an empty list, not an error.
absl::StatusOr<user::v1::FindFanProfilesResponse> UserGrpcServer::FindFanProfiles(
    grpc::CallContext& ctx, const user::v1::FindFanProfilesRequest& request) {
  LogEntry(logger_, "FindFanProfiles", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  // The store selects the caller's profiles, so the cost does not grow with other users' data.
  dao::FanProfileFilter filter;
  filter.created_by_user_id = caller;
  absl::StatusOr<std::vector<model::FanProfile>> profiles =
      c_.fan_profiles_dao.FindAllWhere(filter);
  if (!profiles.ok()) {
    return InternalAnswer(logger_, "Failed finding fanProfiles", profiles.status());
  }
  user::v1::FindFanProfilesResponse response;
  for (const model::FanProfile& profile : *profiles) {
    // The filter already asks for the caller's profiles. Checking each record again keeps the list
    // bound to the same rule as FindFanProfile, even if the filter or the rule changes later.
    if (canReadFanProfile(caller, profile)) *response.add_fan_profiles() = model::ToPB(profile);
  }
  return response;
}

// Checks the request by itself first, so that a malformed profile costs no store access. It then
// loads the stored record, checks the changed texts and the caller's right against it, merges,
// stores and queues the devices that use the profile.
absl::StatusOr<user::v1::UpdateFanProfileResponse> UserGrpcServer::UpdateFanProfile(
    grpc::CallContext& ctx, const user::v1::UpdateFanProfileRequest& request) {
  LogEntry(logger_, "UpdateFanProfile", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(const FanProfileRequest given,
                   FanProfileOfRequest(request.has_fan_profile(), request.fan_profile()));
  RETURN_IF_ERROR(ValidationAnswer(logger_, "fanProfile",
                                   FanProfileFindings(given.record, given.speeds_too_high)));

  absl::StatusOr<model::FanProfile> stored = c_.fan_profiles_dao.FindByID(given.record.id);
  if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding fanProfile");
  RETURN_IF_ERROR(ValidationAnswer(logger_, "fanProfile", ChangedTextCaps(given.record, *stored)));
  // Judged on the stored creator. The creator in the request is whatever the client sent and must
  // not decide.
  RETURN_IF_ERROR(AccessAnswer(logger_, canWriteFanProfile(caller, *stored), caller,
                               Refusal::kAccess, "a fanProfile"));
  stored->Assign(given.record);
  // Set after Assign, so that whatever Assign takes over from the request, the caller ends up as
  // the recorded updater.
  stored->updated_by_user_id = caller;
  if (absl::Status status = c_.fan_profiles_dao.Update(*stored); !status.ok()) {
    return InternalAnswer(logger_, "Failed updating fanProfile", status);
  }

  // The devices are looked up by the queue's worker, after the update was stored, so the
  // answer does not wait for the query. The job may outlive this service object: it holds the
  // store and a logger, not `this`.
  dao::DevicesDAO& devices = c_.devices_dao;
  // A local copy for the job to capture by value; naming logger_ inside the lambda would capture
  // `this` instead.
  const log::Logger logger = logger_;
  // The identifier is copied into the job because `stored` ends with this call. The store is
  // captured by reference and so has to outlive the queued job.
  queue_.SubmitLookup(caller, [&devices, logger, id = stored->id]() -> std::vector<std::string> {
    absl::StatusOr<std::vector<model::Device>> found =
        devices.FindAllWhere(DevicesNamingFanProfile(id), dao::Projection());
    // The update is already stored and its answer does not depend on this job, so a failed lookup
    // can only be logged. The empty list then names no device to reconfigure.
    if (!found.ok()) {
      logger.Error("Failed looking up devices referencing fan profile",
                   {{"error", found.status()}});
      return {};
    }
    std::vector<std::string> ids;
    ids.reserve(found->size());
    for (const model::Device& device : *found) ids.push_back(device.id);
    return ids;
  });

  user::v1::UpdateFanProfileResponse response;
  *response.mutable_fan_profile() = model::ToPB(*stored);
  return response;
}

// The order matters: check the right, read the devices that name the profile, delete, queue those
// devices, and only then build the answer.
absl::StatusOr<user::v1::DeleteFanProfileResponse> UserGrpcServer::DeleteFanProfile(
    grpc::CallContext& ctx, const user::v1::DeleteFanProfileRequest& request) {
  LogEntry(logger_, "DeleteFanProfile", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::FanProfile> stored = c_.fan_profiles_dao.FindByID(request.id());
  if (!stored.ok()) {
    return LookupFailure(logger_, stored.status(), "Failed finding fanProfile",
                         "No such fan profile");
  }
  RETURN_IF_ERROR(AccessAnswer(logger_, canWriteFanProfile(caller, *stored), caller,
                               Refusal::kDelete, "a fanProfile"));
  // Read before the deletion, which clears the profile from these devices.
  absl::StatusOr<std::vector<model::Device>> devices =
      c_.devices_dao.FindAllWhere(DevicesNamingFanProfile(stored->id), dao::Projection());
  // Stops before anything is changed: deleting without this list would leave no way to tell which
  // devices need a new configuration.
  if (!devices.ok()) {
    return InternalAnswer(logger_, "Failed locating referencing devices", devices.status());
  }
  if (absl::Status status = c_.fan_profiles_dao.DeleteSoftlyByID(request.id(), caller);
      !status.ok()) {
    return InternalAnswer(logger_, "Failed deleting fan profile", status);
  }
  // By identifier: each device is generated as stored after the deletion, without the profile.
  std::vector<std::string> ids;
  ids.reserve(devices->size());
  for (const model::Device& device : *devices) ids.push_back(device.id);
  // Queued before the answer is built, so that a failure while checking or converting a device
  // below cannot keep the others from being reconfigured.
  queue_.Submit(caller, std::move(ids));

  // The answer shows the devices as read before the deletion, each only to a caller who may
  // read it (the profile's creator need not).
  user::v1::DeleteFanProfileResponse response;
  // One memo for the whole loop, so that the access checks of all the devices share it.
  chassislocator::LookupMemo memo = NewMemo();
  for (const model::Device& device : *devices) {
    absl::StatusOr<bool> readable = canReadDevice(caller, device, memo);
    // A device whose access cannot be determined is left out of the answer, as an unreadable one
    // is, but with a log entry. It has been queued all the same.
    if (!readable.ok()) {
      LogSideLoadFailure(logger_, "Failed checking access", readable.status());
      continue;
    }
    if (!*readable) continue;
    absl::StatusOr<user::v1::Device> message = model::ToPB(device);
    // Unlike a failed access check, this ends the call with an error. The deletion and the queued
    // devices stand regardless.
    if (!message.ok()) {
      return InternalAnswer(logger_, "Failed serializing device to protobuf", message.status());
    }
    *response.add_changed_devices() = *std::move(message);
  }
  return response;
}

}  // namespace vornal::usergrpcserver
