// The Redfish-writable properties of the inventory: the asset tags of chassis and systems, and
// a system's indicator LED, which reaches the device through its agent configuration.

#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/usergrpcserver/reconfiguration_queue.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/chassislocator/lookup_memo.h"
#include "internal/generated/stored_enum_name.h"
#include "internal/generated/vornal/redfish/v1/stringify.h"
#include "pkg/util/status_macros.h"
#include "vornal/redfish/v1/enums.pb.h"

namespace vornal::usergrpcserver {

absl::StatusOr<user::v1::RedfishSetChassisAssetTagResponse>
UserGrpcServer::RedfishSetChassisAssetTag(
    grpc::CallContext& ctx, const user::v1::RedfishSetChassisAssetTagRequest& request) {
  LogEntry(logger_, "RedfishSetChassisAssetTag", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::Chassis> chassis = c_.chasses_dao.FindByID(request.id());
  if (!chassis.ok()) {
    return LookupFailure(logger_, chassis.status(), "Failed looking up chassis", "No such chassis");
  }
  {
    chassislocator::LookupMemo memo = NewMemo();
    absl::StatusOr<bool> allowed = canWriteChassis(caller, *chassis, memo);
    if (!allowed.ok())
      return InternalAnswer(logger_, "Failed looking up chassis", allowed.status());
    if (!*allowed) return absl::PermissionDeniedError("No permission to access this record");
  }
  // Any text, the empty one clearing the tag.
  chassis->asset_tag = request.asset_tag();
  chassis->updated_by_user_id = caller;
  if (absl::Status status = c_.chasses_dao.Update(*chassis); !status.ok()) {
    return InternalAnswer(logger_, "Failed updating asset tag of chassis", status);
  }
  return user::v1::RedfishSetChassisAssetTagResponse();
}

absl::StatusOr<user::v1::RedfishSetSystemAssetTagResponse> UserGrpcServer::RedfishSetSystemAssetTag(
    grpc::CallContext& ctx, const user::v1::RedfishSetSystemAssetTagRequest& request) {
  LogEntry(logger_, "RedfishSetSystemAssetTag", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(model::Device device,
                   FindWritableDevice(caller, request.id(), "Failed looking up device"));
  device.asset_tag = request.asset_tag();
  device.updated_by_user_id = caller;
  // The user's keys only: a reservation or configuration written since the read survives.
  if (absl::Status status = c_.devices_dao.UpdateUserFields(device); !status.ok()) {
    return InternalAnswer(logger_, "Failed updating asset tag of device", status);
  }
  return user::v1::RedfishSetSystemAssetTagResponse();
}

absl::StatusOr<user::v1::RedfishSetSystemIndicatorLEDResponse>
UserGrpcServer::RedfishSetSystemIndicatorLED(
    grpc::CallContext& ctx, const user::v1::RedfishSetSystemIndicatorLEDRequest& request) {
  LogEntry(logger_, "RedfishSetSystemIndicatorLED", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  // A number without a member would store an ident scheme that no configuration can carry.
  if (!redfish::v1::IndicatorLED_IsValid(request.indicator_led())) {
    return absl::InvalidArgumentError(
        absl::StrCat("An ident scheme, when provided, must be one of: [",
                     absl::StrJoin(redfish::v1::IndicatorLEDNames(), " "), "]"));
  }
  ASSIGN_OR_RETURN(model::Device device,
                   FindWritableDevice(caller, request.id(), "Failed looking up device"));
  device.ident_scheme = generated::StoredEnumName(request.indicator_led());
  device.updated_by_user_id = caller;
  if (absl::Status status = c_.devices_dao.UpdateUserFields(device); !status.ok()) {
    return InternalAnswer(logger_, "Failed updating indicator led setting of device", status);
  }
  // The device's turn on the queue, taken on this task: the answer follows the new
  // configuration and its announcement. Its failure (logged by the reconfigurer) leaves the
  // stored setting and the answer as they are.
  queue_.ReconfigureNow(device.id).IgnoreError();
  return user::v1::RedfishSetSystemIndicatorLEDResponse();
}

}  // namespace vornal::usergrpcserver
