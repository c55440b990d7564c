// Reading service instances, which only their creator may do, and updating one, which
// reconfigures the devices of its new list when the list changed. An update changes neither
// billing nor reservations.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "cmd/api/storage/dao/device_filter.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/projection.h"
#include "cmd/api/storage/dao/service_instance_filter.h"
#include "cmd/api/storage/dao/service_instances_dao.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/device_pb.h"
#include "cmd/api/storage/model/service_instance_pb.h"
#include "cmd/api/usergrpcserver/reconfiguration_queue.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/stringarray/stringarray.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

// Creator-owned: the owner user gains nothing by being owner.
bool canReadServiceInstance(const std::string& caller, const model::ServiceInstance& instance) {
  return !caller.empty() && instance.created_by_user_id == caller;
}
bool canWriteServiceInstance(const std::string& caller, const model::ServiceInstance& instance) {
  return canReadServiceInstance(caller, instance);
}

// A device list as compared for a change: order counts.
std::string DeviceListText(const std::vector<std::string>& ids) {
  return absl::StrCat("[", absl::StrJoin(ids, " "), "]");
}

}  // namespace

absl::StatusOr<user::v1::FindServiceInstanceResponse> UserGrpcServer::FindServiceInstance(
    grpc::CallContext& ctx, const user::v1::FindServiceInstanceRequest& request) {
  LogEntry(logger_, "FindServiceInstance", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::ServiceInstance> stored = c_.service_instances_dao.FindByID(request.id());
  if (!stored.ok()) {
    return LookupFailure(logger_, stored.status(), "Failed finding service instance");
  }
  RETURN_IF_ERROR(AccessAnswer(logger_, canReadServiceInstance(caller, *stored), caller,
                               Refusal::kAccess, "a service instance"));
  user::v1::FindServiceInstanceResponse response;
  *response.mutable_service_instance() = model::ToPB(*stored);
  return response;
}

absl::StatusOr<user::v1::FindServiceInstancesResponse> UserGrpcServer::FindServiceInstances(
    grpc::CallContext& ctx, const user::v1::FindServiceInstancesRequest& request) {
  LogEntry(logger_, "FindServiceInstances", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  dao::ServiceInstanceFilter filter;
  dao::FromPB(request.has_filter() ? &request.filter() : nullptr, filter);
  absl::StatusOr<std::vector<model::ServiceInstance>> instances =
      c_.service_instances_dao.FindAllWhere(filter);
  if (!instances.ok()) {
    return InternalAnswer(logger_, "Failed finding service instances", instances.status());
  }
  user::v1::FindServiceInstancesResponse response;
  for (const model::ServiceInstance& instance : *instances) {
    if (canReadServiceInstance(caller, instance)) {
      *response.add_service_instances() = model::ToPB(instance);
    }
  }
  return response;
}

absl::StatusOr<user::v1::UpdateServiceInstanceResponse> UserGrpcServer::UpdateServiceInstance(
    grpc::CallContext& ctx, const user::v1::UpdateServiceInstanceRequest& request) {
  LogEntry(logger_, "UpdateServiceInstance", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  model::ServiceInstance update;
  model::FromPB(request.service_instance(), update);

  absl::StatusOr<ServiceInstanceValidation> validation =
      ValidateServiceInstance(update, /*existing=*/true, caller);
  if (!validation.ok()) {
    return InternalAnswer(logger_, "Failure validating updatedServiceInstance",
                          validation.status());
  }
  RETURN_IF_ERROR(ValidationAnswer(logger_, "service instance", validation->errors));

  absl::StatusOr<model::ServiceInstance> stored = c_.service_instances_dao.FindByID(update.id);
  if (!stored.ok()) {
    return LookupFailure(logger_, stored.status(), "Failed finding service instance");
  }
  RETURN_IF_ERROR(AccessAnswer(logger_, canWriteServiceInstance(caller, *stored), caller,
                               Refusal::kAccess, "a updatedServiceInstance"));
  // Billing and quotas were settled for the stored plan and service.
  if (update.plan_id != stored->plan_id || update.service_id != stored->service_id) {
    return absl::InvalidArgumentError(
        "The plan and service of a service instance cannot be changed");
  }
  // Quotas count by owner: handing an instance to someone else would fill their quota with
  // an instance they can neither see nor delete.
  if (!update.user_id.empty() && update.user_id != stored->user_id && update.user_id != caller) {
    return absl::PermissionDeniedError(
        "The owner of a service instance can only stay as it is or become the caller");
  }

  const std::vector<std::string> old_ids = stored->device_ids;
  const std::vector<std::string> new_ids = update.device_ids;
  const bool devices_changed = DeviceListText(old_ids) != DeviceListText(new_ids);
  std::vector<std::string> added;
  for (const std::string& id : new_ids) {
    if (std::find(old_ids.begin(), old_ids.end(), id) == old_ids.end()) added.push_back(id);
  }
  RETURN_IF_ERROR(CheckServiceInstanceDevices(caller, added));

  // The billing data stays as the billing adapter wrote it.
  stored->agent_ids = update.agent_ids;
  stored->device_ids = update.device_ids;
  stored->image_id = update.image_id;
  stored->metadata = update.metadata;
  stored->plan_id = update.plan_id;
  stored->service_id = update.service_id;
  stored->ssh_key_ids = update.ssh_key_ids;
  if (!update.user_id.empty()) stored->user_id = update.user_id;
  stored->updated_by_user_id = caller;
  if (absl::Status updated = c_.service_instances_dao.Update(*stored); !updated.ok()) {
    return InternalAnswer(logger_, "Failed updating service instance", updated);
  }

  std::vector<model::Device> devices;
  if (devices_changed) {
    // The new list, each once; devices that left it are not reconfigured.
    const std::vector<std::string> ids = stringarray::Delete(
        stringarray::Union(old_ids, new_ids), stringarray::Difference(old_ids, new_ids),
        /*preserve_order=*/false);
    if (!ids.empty()) {
      dao::DeviceFilter filter;
      filter.ids = ids;
      absl::StatusOr<std::vector<model::Device>> loaded =
          c_.devices_dao.FindAllWhere(filter, dao::Projection());
      if (loaded.ok()) {
        devices = *std::move(loaded);
      } else {
        LogSideLoadFailure(logger_, "Failed loading device for sideload", loaded.status());
      }
    }
  }
  std::vector<std::string> reconfigure;
  for (const model::Device& device : devices) reconfigure.push_back(device.id);
  queue_.Submit(caller, std::move(reconfigure));

  user::v1::UpdateServiceInstanceResponse response;
  *response.mutable_service_instance() = model::ToPB(*stored);
  absl::StatusOr<google::protobuf::RepeatedPtrField<user::v1::Device>> messages =
      model::DevicesToPB(devices);
  if (messages.ok()) {
    *response.mutable_changed_devices() = *std::move(messages);
  } else {
    LogSideLoadFailure(logger_, "Failed serializing devices; unable to sideload",
                       messages.status());
  }
  return response;
}

}  // namespace vornal::usergrpcserver
