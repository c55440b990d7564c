// Creating and deleting service instances: a reserved device for a device service, the lambda
// veto hooks, the Stripe subscription of a paid plan, and the undoing of each step that a later
// failure leaves behind (creation only; a deletion's cancellation stays done).

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/service_instances_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/device_pb.h"
#include "cmd/api/storage/model/service_instance_pb.h"
#include "cmd/api/storage/model/well_known_ids.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/storage/redis/lock.h"
#include "cmd/api/stripeutil/stripe_error.h"
#include "cmd/api/stripeutil/stripe_service.h"
#include "cmd/api/usergrpcserver/payment_quota.h"
#include "cmd/api/usergrpcserver/reconfiguration_queue.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

// Services whose instances each get one reserved device carry this tag.
constexpr char kDeviceServiceTag[] = "device";
constexpr char kInstanceBillingOff[] = "Metered billing is disabled";
constexpr char kStripeSubscriptionKey[] = "stripeSubscription";
constexpr char kNoStripeForBilledInstance[] =
    "Cannot delete this service instance because it was created with metered billing which is "
    "not currently configured";

bool IsDeviceService(const std::optional<model::Service>& service) {
  return service && std::find(service->tags.begin(), service->tags.end(), kDeviceServiceTag) !=
                        service->tags.end();
}

}  // namespace

absl::StatusOr<user::v1::CreateServiceInstanceResponse> UserGrpcServer::CreateServiceInstance(
    grpc::CallContext& ctx, const user::v1::CreateServiceInstanceRequest& request) {
  LogEntry(logger_, "CreateServiceInstance", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  model::ServiceInstance instance;
  model::FromPB(request.service_instance(), instance);
  DropAuditFields(instance);
  // Only the billing adapter writes the billing data.
  instance.private_metadata = model::TextMap();

  absl::StatusOr<ServiceInstanceValidation> validation =
      ValidateServiceInstance(instance, /*existing=*/false, caller);
  if (!validation.ok()) {
    return InternalAnswer(logger_, "Failure validating serviceInstance", validation.status());
  }
  RETURN_IF_ERROR(ValidationAnswer(logger_, "serviceInstance", validation->errors));
  // A paid plan's subscription calls the payment provider: refused before anything is held.
  if (!validation->plan->free && c_.stripe_service != nullptr) {
    RETURN_IF_ERROR(
        TakePaymentCall(c_.redis_client, logger_, caller, c_.payment_calls_per_user_per_min));
  }
  // The first count spares a refused create the lock; the count that decides is the one made
  // under it, and the lock lasts until the instance is stored.
  ASSIGN_OR_RETURN(const std::unique_ptr<redis::RedisLock> quota_lock,
                   LockQuotas(*validation->plan, caller));
  if (quota_lock != nullptr) {
    absl::StatusOr<std::vector<jsonapi::ErrorObject>> quotas =
        QuotaFindings(*validation->plan, caller);
    if (!quotas.ok()) {
      return InternalAnswer(logger_, "Failure validating serviceInstance", quotas.status());
    }
    RETURN_IF_ERROR(ValidationAnswer(logger_, "serviceInstance", *quotas));
  }
  ASSIGN_OR_RETURN(
      const std::vector<model::Lambda> hooks,
      ReadableHookLambdas(ctx, caller, model::kServiceInstanceCreateTriggerTypeID, logger_));

  // The subscription carries the identifier in its metadata, so it is fixed before Stripe.
  instance.id = mongo::NewRecordID();
  instance.user_id = caller;
  instance.created_by_user_id = caller;
  instance.updated_by_user_id = caller;

  std::optional<model::Device> reserved;
  if (IsDeviceService(validation->service)) {
    absl::StatusOr<model::Device> device =
        c_.devices_dao.FindByPlanIDAndReserve(instance.plan_id, caller);
    if (dao::IsErrNotFound(device.status())) {
      logger_.Error("No device available for plan", {{"plan", instance.plan_id}});
      return absl::ResourceExhaustedError(
          "We are sold out; no devices are available to reserve to match this service plan");
    }
    if (!device.ok()) {
      return InternalAnswer(logger_, "Failed reserving a device for the plan", device.status());
    }
    reserved = *std::move(device);
    instance.device_ids = model::List<std::string>{reserved->id};
  } else {
    RETURN_IF_ERROR(CheckServiceInstanceDevices(caller, instance.device_ids));
  }

  // Undoes the reservation after a later step failed; a failure here changes no answer.
  const auto release = [this, &reserved](std::string_view failed_text) {
    if (!reserved) return;
    if (absl::StatusOr<model::Device> freed = c_.devices_dao.Unreserve(reserved->id); !freed.ok()) {
      logger_.Error(failed_text, {{"error", freed.status()}, {"device", reserved->id}});
    }
  };

  if (absl::Status veto = RunHookLambdas(ctx, caller, hooks, logger_); !veto.ok()) {
    release("Failed un-reserving device after lambda rejected operation");
    return veto;
  }

  bool subscribed = false;
  if (!validation->plan->free) {
    if (c_.stripe_service == nullptr) {
      // Storing it unbilled would give away a paid plan.
      logger_.Error("Cannot subscribe to a plan that is not free while metered billing is disabled",
                    {{"plan", instance.plan_id}});
      release("Failed unreserving device");
      return absl::UnavailableError(kInstanceBillingOff);
    }
    absl::StatusOr<stripeutil::StripeSubscription> subscription =
        c_.stripe_service->Subscribe(instance);
    if (!subscription.ok()) {
      logger_.Error("Failed creating Stripe subscription", {{"error", subscription.status()}});
      release("Failed unreserving device");
      if (std::optional<stripeutil::StripeError> refusal =
              stripeutil::StripeErrorOf(subscription.status())) {
        return absl::InternalError(refusal->message);
      }
      return absl::InternalError(subscription.status().message());
    }
    subscribed = true;
  }

  if (absl::Status created = c_.service_instances_dao.Create(instance); !created.ok()) {
    logger_.Error("Failed creating new service instance", {{"error", created}});
    if (subscribed) {
      if (absl::StatusOr<stripeutil::StripeSubscription> cancelled =
              c_.stripe_service->Unsubscribe(instance);
          !cancelled.ok()) {
        logger_.Error("Failed canceling Stripe subscription", {{"error", cancelled.status()}});
      }
    }
    release("Failed unreserving device");
    return absl::InternalError(created.message());
  }

  // Generated from the stored device when its turn comes, which shows the reservation.
  if (reserved) queue_.Submit(caller, {reserved->id});

  user::v1::CreateServiceInstanceResponse response;
  *response.mutable_service_instance() = model::ToPB(instance);
  if (reserved) {
    absl::StatusOr<user::v1::Device> message = model::ToPB(*reserved);
    if (message.ok()) {
      *response.add_changed_devices() = *std::move(message);
    } else {
      LogSideLoadFailure(logger_, "Failed serializing device; unable to sideload",
                         message.status());
    }
  }
  return response;
}

absl::StatusOr<user::v1::DeleteServiceInstanceResponse> UserGrpcServer::DeleteServiceInstance(
    grpc::CallContext& ctx, const user::v1::DeleteServiceInstanceRequest& request) {
  LogEntry(logger_, "DeleteServiceInstance", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::ServiceInstance> stored = c_.service_instances_dao.FindByID(request.id());
  if (!stored.ok()) {
    return LookupFailure(logger_, stored.status(), "Failed finding service instance",
                         "No such service instance");
  }
  const log::Logger logger = logger_.WithField("serviceInstance", stored->id);
  // The owner who did not create it may not delete it.
  if (stored->created_by_user_id != caller) {
    return absl::PermissionDeniedError("You are not authorized to delete this record");
  }
  if (stored->service_id == model::kSystemsManagementServiceID) {
    return absl::PermissionDeniedError(
        "You must be subscribed to a Systems Management service plan; try downgrading current "
        "plan instead");
  }
  ASSIGN_OR_RETURN(
      const std::vector<model::Lambda> hooks,
      ReadableHookLambdas(ctx, caller, model::kServiceInstanceDeleteTriggerTypeID, logger));
  RETURN_IF_ERROR(RunHookLambdas(ctx, caller, hooks, logger));

  if (const auto subscription = stored->private_metadata.find(kStripeSubscriptionKey);
      subscription != stored->private_metadata.end()) {
    if (c_.stripe_service == nullptr) {
      logger.Error(kNoStripeForBilledInstance, {{"stripeSubscription", subscription->second}});
      return absl::InternalError(kNoStripeForBilledInstance);
    }
    if (absl::StatusOr<stripeutil::StripeSubscription> cancelled =
            c_.stripe_service->Unsubscribe(*stored);
        !cancelled.ok()) {
      logger.Error("Failed canceling Stripe subscription for service instance",
                   {{"error", cancelled.status()}, {"serviceInstance", stored->id}});
      const std::optional<stripeutil::StripeError> refusal =
          stripeutil::StripeErrorOf(cancelled.status());
      if (!refusal || refusal->http_status != 404) {
        return absl::InternalError(cancelled.status().message());
      }
      // Stripe no longer knows the subscription: nothing is left to bill.
      logger.Warn(
          "Failed cancelling subscription due to not found; allowing delete of service instance");
    }
  }

  if (absl::Status deleted = c_.service_instances_dao.DeleteSoftlyByID(stored->id, caller);
      !deleted.ok()) {
    return InternalAnswer(logger, "Failed deleting service instance", deleted);
  }
  for (const std::string& id : stored->device_ids) {
    if (absl::StatusOr<model::Device> freed = c_.devices_dao.Unreserve(id); !freed.ok()) {
      logger.Error("Failed unreserving device", {{"error", freed.status()}, {"device", id}});
    }
  }

  user::v1::DeleteServiceInstanceResponse response;
  std::vector<std::string> changed;
  for (const std::string& id : stored->device_ids) {
    absl::StatusOr<model::Device> device = c_.devices_dao.FindByID(id);
    if (!device.ok()) {
      LogSideLoadFailure(logger, "Failed loading changed device for sideloading", device.status());
      continue;
    }
    absl::StatusOr<user::v1::Device> message = model::ToPB(*device);
    if (!message.ok()) {
      LogSideLoadFailure(logger, "Failed serializing device; unable to sideload", message.status());
      continue;
    }
    *response.add_changed_devices() = *std::move(message);
    changed.push_back(id);
  }
  // Each is generated as stored when its turn comes, after its release.
  queue_.Submit(caller, std::move(changed));
  return response;
}

}  // namespace vornal::usergrpcserver
