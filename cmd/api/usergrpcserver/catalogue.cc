// The sixteen catalogue reads: one find by identifier and one list per kind. The catalogue is
// shared reference data: whoever reaches these operations is answered, with or without an
// identity; only a plan's private metadata is kept for the administrator.

#include "cmd/api/storage/dao/chassis_type_filter.h"
#include "cmd/api/storage/dao/chassis_types_dao.h"
#include "cmd/api/storage/dao/device_type_filter.h"
#include "cmd/api/storage/dao/device_types_dao.h"
#include "cmd/api/storage/dao/hat_type_filter.h"
#include "cmd/api/storage/dao/hat_types_dao.h"
#include "cmd/api/storage/dao/lambda_trigger_type_filter.h"
#include "cmd/api/storage/dao/lambda_trigger_types_dao.h"
#include "cmd/api/storage/dao/plan_filter.h"
#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/dao/role_filter.h"
#include "cmd/api/storage/dao/roles_dao.h"
#include "cmd/api/storage/dao/service_filter.h"
#include "cmd/api/storage/dao/services_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/tag_filter.h"
#include "cmd/api/storage/dao/tags_dao.h"
#include "cmd/api/storage/model/chassis_type_pb.h"
#include "cmd/api/storage/model/device_type_pb.h"
#include "cmd/api/storage/model/hat_type_pb.h"
#include "cmd/api/storage/model/lambda_trigger_type_pb.h"
#include "cmd/api/storage/model/plan_pb.h"
#include "cmd/api/storage/model/role_pb.h"
#include "cmd/api/storage/model/service_pb.h"
#include "cmd/api/storage/model/tag_pb.h"
#include "cmd/api/storage/model/well_known_ids.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"

namespace vornal::usergrpcserver {
namespace {

// A single read: the record by identifier (an empty one is looked up too) into `out`.
template <typename Store, typename Message>
absl::Status FindCatalogueRecord(const log::Logger& logger, Store& store, const std::string& id,
                                 std::string_view failed_text, Message* out) {
  // The store and record types are deduced, so a kind fits here when its store has FindByID and
  // model::ToPB yields the message itself for its record. Plans do not fit: their ToPB answers a
  // StatusOr that has to be checked, so FindPlan goes through these steps on its own.
  auto record = store.FindByID(id);
  // Nothing has been written through `out` yet, so a failed lookup leaves the message as it was
  // passed in.
  if (!record.ok()) return LookupFailure(logger, record.status(), failed_text);
  *out = model::ToPB(*record);
  return absl::OkStatus();
}

// A list read: every live record the store answers for `filter`, in its order, into `out`. The
// chassis-type and device-type stores answer deleted records too; no catalogue list shows one.
template <typename Store, typename Filter, typename Message>
absl::Status ListCatalogueRecords(const log::Logger& logger, Store& store, const Filter& filter,
                                  std::string_view failed_text,
                                  google::protobuf::RepeatedPtrField<Message>* out) {
  // Messages are appended to `out`, not assigned, so it has to start empty; the list methods pass
  // a field of a response they have just made. A store failure is answered as internal, with no
  // not-found case as in the single read: a filter that matches nothing gives success and an empty
  // list.
  auto records = store.FindAllWhere(filter);
  if (!records.ok()) return InternalAnswer(logger, failed_text, records.status());
  for (const auto& record : *records) {
    // Tested at compile time for each record type: where `deleted_at` is missing the
    // requires-expression is false and the branch is dropped, so kinds without the field still
    // compile. The price is that renaming the field in a model turns the skip off without a
    // compile error. With three records of which the second has `deleted_at` set, the first and
    // third are appended, in that order.
    if constexpr (requires { record.deleted_at.has_value(); }) {
      if (record.deleted_at.has_value()) continue;
    }
    *out->Add() = model::ToPB(record);
  }
  return absl::OkStatus();
}

}  // namespace

// The call context is left unnamed because no identity is read. The single reads of the other
// kinds, except plans, follow this same shape.
absl::StatusOr<user::v1::FindChassisTypeResponse> UserGrpcServer::FindChassisType(
    grpc::CallContext&, const user::v1::FindChassisTypeRequest& request) {
  LogEntry(logger_, "FindChassisType", request);
  user::v1::FindChassisTypeResponse response;
  // mutable_chassis_type() creates the submessage before the lookup runs, so the response has it
  // set even when the lookup fails. That is never seen by the client, since the status is returned
  // in place of the response.
  if (absl::Status status =
          FindCatalogueRecord(logger_, c_.chassis_types_dao, request.id(),
                              "Failed finding chassis type", response.mutable_chassis_type());
      !status.ok()) {
    return status;
  }
  return response;
}

absl::StatusOr<user::v1::FindChassisTypesResponse> UserGrpcServer::FindChassisTypes(
    grpc::CallContext&, const user::v1::FindChassisTypesRequest& request) {
  LogEntry(logger_, "FindChassisTypes", request);
  dao::ChassisTypeFilter filter;
  // A missing filter is passed as null, not as an empty message, so FromPB can tell the two apart.
  // The same form is used for plans and services, the other kinds whose lists take a filter from
  // the request.
  dao::FromPB(request.has_filter() ? &request.filter() : nullptr, filter);
  user::v1::FindChassisTypesResponse response;
  if (absl::Status status =
          ListCatalogueRecords(logger_, c_.chassis_types_dao, filter,
                               "Failed finding chassis types", response.mutable_chassis_types());
      !status.ok()) {
    return status;
  }
  return response;
}

absl::StatusOr<user::v1::FindDeviceTypeResponse> UserGrpcServer::FindDeviceType(
    grpc::CallContext&, const user::v1::FindDeviceTypeRequest& request) {
  LogEntry(logger_, "FindDeviceType", request);
  user::v1::FindDeviceTypeResponse response;
  // The store and the response field must be of the same kind, and the compiler checks it, because
  // the converted message has to be assignable to the field. The failure text is not checked, so a
  // copied method needs its text changed by hand.
  if (absl::Status status =
          FindCatalogueRecord(logger_, c_.device_types_dao, request.id(),
                              "Failed finding device type", response.mutable_device_type());
      !status.ok()) {
    return status;
  }
  return response;
}

absl::StatusOr<user::v1::FindDeviceTypesResponse> UserGrpcServer::FindDeviceTypes(
    grpc::CallContext&, const user::v1::FindDeviceTypesRequest& request) {
  LogEntry(logger_, "FindDeviceTypes", request);
  user::v1::FindDeviceTypesResponse response;
  // The request is only logged; the query gets a default filter, so nothing the client sends
  // narrows this list. To add a filter, build it from the request as FindChassisTypes does.
  if (absl::Status status =
          ListCatalogueRecords(logger_, c_.device_types_dao, dao::DeviceTypeFilter(),
                               "Failed finding device types", response.mutable_device_types());
      !status.ok()) {
    return status;
  }
  return response;
}

absl::StatusOr<user::v1::FindHatTypeResponse> UserGrpcServer::FindHatType(
    grpc::CallContext&, const user::v1::FindHatTypeRequest& request) {
  LogEntry(logger_, "FindHatType", request);
  user::v1::FindHatTypeResponse response;
  // An empty identifier is not rejected here; it goes to the store like any other, and the outcome
  // is decided by the lookup.
  if (absl::Status status =
          FindCatalogueRecord(logger_, c_.hat_types_dao, request.id(), "Failed finding HAT type",
                              response.mutable_hat_type());
      !status.ok()) {
    return status;
  }
  return response;
}

absl::StatusOr<user::v1::FindHatTypesResponse> UserGrpcServer::FindHatTypes(
    grpc::CallContext&, const user::v1::FindHatTypesRequest& request) {
  LogEntry(logger_, "FindHatTypes", request);
  user::v1::FindHatTypesResponse response;
  // The temporary filter binds to a const reference and lives until the whole call has returned,
  // so the helper may use it freely while it runs.
  if (absl::Status status =
          ListCatalogueRecords(logger_, c_.hat_types_dao, dao::HatTypeFilter(),
                               "Failed finding HAT types", response.mutable_hat_types());
      !status.ok()) {
    return status;
  }
  return response;
}

absl::StatusOr<user::v1::FindLambdaTriggerTypeResponse> UserGrpcServer::FindLambdaTriggerType(
    grpc::CallContext&, const user::v1::FindLambdaTriggerTypeRequest& request) {
  LogEntry(logger_, "FindLambdaTriggerType", request);
  user::v1::FindLambdaTriggerTypeResponse response;
  if (absl::Status status = FindCatalogueRecord(logger_, c_.lambda_trigger_types_dao, request.id(),
                                                "Failed finding lambda trigger type",
                                                response.mutable_lambda_trigger_type());
      !status.ok()) {
    return status;
  }
  return response;
}

absl::StatusOr<user::v1::FindLambdaTriggerTypesResponse> UserGrpcServer::FindLambdaTriggerTypes(
    grpc::CallContext&, const user::v1::FindLambdaTriggerTypesRequest& request) {
  LogEntry(logger_, "FindLambdaTriggerTypes", request);
  user::v1::FindLambdaTriggerTypesResponse response;
  // The records come back in the store's order and nothing here sorts them, so a client that
  // depends on an order depends on that store.
  if (absl::Status status = ListCatalogueRecords(
          logger_, c_.lambda_trigger_types_dao, dao::LambdaTriggerTypeFilter(),
          "Failed finding lambda trigger types", response.mutable_lambda_trigger_types());
      !status.ok()) {
    return status;
  }
  return response;
}

// Uses the context, unlike the other single reads, because the answer depends on who asks: the
// plan itself goes to everyone, its private metadata does not.
absl::StatusOr<user::v1::FindPlanResponse> UserGrpcServer::FindPlan(
    grpc::CallContext& ctx, const user::v1::FindPlanRequest& request) {
  LogEntry(logger_, "FindPlan", request);
  absl::StatusOr<model::Plan> plan = c_.plans_dao.FindByID(request.id());
  if (!plan.ok()) return LookupFailure(logger_, plan.status(), "Failed finding plan");
  // Has to come before the conversion, since the message is built from whatever the record holds
  // at that moment. The plan is held by value, so clearing the map changes this answer and not the
  // stored record.
  if (!MaySeePrivateMetadata(ctx)) plan->private_metadata = model::FreeFormMap();
  // Conversion of a plan can fail, and that is answered as internal: the record was found, so the
  // fault is not in the caller's identifier.
  absl::StatusOr<user::v1::Plan> message = model::ToPB(*plan);
  if (!message.ok()) return InternalAnswer(logger_, "Failed serializing plan", message.status());
  user::v1::FindPlanResponse response;
  *response.mutable_plan() = *std::move(message);
  return response;
}

absl::StatusOr<user::v1::FindPlansResponse> UserGrpcServer::FindPlans(
    grpc::CallContext& ctx, const user::v1::FindPlansRequest& request) {
  LogEntry(logger_, "FindPlans", request);
  dao::PlanFilter filter;
  dao::FromPB(request.has_filter() ? &request.filter() : nullptr, filter);
  // Plans are read here and not through ListCatalogueRecords because the metadata must be cleared
  // between the read and the conversion, and because the conversion can fail.
  absl::StatusOr<std::vector<model::Plan>> plans =
      c_.plans_dao.FindAllWhere(filter, dao::Projection());
  if (!plans.ok()) return InternalAnswer(logger_, "Failed finding plans", plans.status());
  // The caller's right is asked once for the whole list, as it depends on the context and not on
  // the plan. Every plan is then cleared before any is converted.
  if (!MaySeePrivateMetadata(ctx)) {
    for (model::Plan& plan : *plans) plan.private_metadata = model::FreeFormMap();
  }
  // The list is converted as a whole: if PlansToPB fails, no plans are answered, not even those
  // that would have converted.
  absl::StatusOr<google::protobuf::RepeatedPtrField<user::v1::Plan>> messages =
      model::PlansToPB(*plans);
  if (!messages.ok()) {
    return InternalAnswer(logger_, "Failed serializing plans", messages.status());
  }
  user::v1::FindPlansResponse response;
  *response.mutable_plans() = *std::move(messages);
  return response;
}

absl::StatusOr<user::v1::FindRoleResponse> UserGrpcServer::FindRole(
    grpc::CallContext&, const user::v1::FindRoleRequest& request) {
  LogEntry(logger_, "FindRole", request);
  user::v1::FindRoleResponse response;
  // The role is answered without asking who the caller is, so anything added to the role message
  // becomes readable by whoever can reach this operation.
  if (absl::Status status = FindCatalogueRecord(logger_, c_.roles_dao, request.id(),
                                                "Failed finding role", response.mutable_role());
      !status.ok()) {
    return status;
  }
  return response;
}

absl::StatusOr<user::v1::FindRolesResponse> UserGrpcServer::FindRoles(
    grpc::CallContext&, const user::v1::FindRolesRequest& request) {
  LogEntry(logger_, "FindRoles", request);
  user::v1::FindRolesResponse response;
  // Every role the store answers for a default filter is listed, with no paging or limit set here.
  if (absl::Status status = ListCatalogueRecords(logger_, c_.roles_dao, dao::RoleFilter(),
                                                 "Failed finding roles", response.mutable_roles());
      !status.ok()) {
    return status;
  }
  return response;
}

absl::StatusOr<user::v1::FindServiceResponse> UserGrpcServer::FindService(
    grpc::CallContext&, const user::v1::FindServiceRequest& request) {
  LogEntry(logger_, "FindService", request);
  user::v1::FindServiceResponse response;
  if (absl::Status status =
          FindCatalogueRecord(logger_, c_.services_dao, request.id(), "Failed finding service",
                              response.mutable_service());
      !status.ok()) {
    return status;
  }
  return response;
}

absl::StatusOr<user::v1::FindServicesResponse> UserGrpcServer::FindServices(
    grpc::CallContext&, const user::v1::FindServicesRequest& request) {
  LogEntry(logger_, "FindServices", request);
  dao::ServiceFilter filter;
  // The filter shapes the query only; the helper's own test for deleted records still runs on what
  // comes back, if the service model has that field.
  dao::FromPB(request.has_filter() ? &request.filter() : nullptr, filter);
  user::v1::FindServicesResponse response;
  if (absl::Status status = ListCatalogueRecords(
          logger_, c_.services_dao, filter, "Failed finding services", response.mutable_services());
      !status.ok()) {
    return status;
  }
  return response;
}

absl::StatusOr<user::v1::FindTagResponse> UserGrpcServer::FindTag(
    grpc::CallContext&, const user::v1::FindTagRequest& request) {
  LogEntry(logger_, "FindTag", request);
  user::v1::FindTagResponse response;
  // The tag goes straight into the response, so there is no second copy to keep in step.
  if (absl::Status status = FindCatalogueRecord(logger_, c_.tags_dao, request.id(),
                                                "Failed finding tag", response.mutable_tag());
      !status.ok()) {
    return status;
  }
  return response;
}

absl::StatusOr<user::v1::FindTagsResponse> UserGrpcServer::FindTags(
    grpc::CallContext&, const user::v1::FindTagsRequest& request) {
  LogEntry(logger_, "FindTags", request);
  user::v1::FindTagsResponse response;
  // On failure the partly built response is discarded and only the status is returned, so a client
  // never takes a short list for a complete one.
  if (absl::Status status = ListCatalogueRecords(logger_, c_.tags_dao, dao::TagFilter(),
                                                 "Failed finding tags", response.mutable_tags());
      !status.ok()) {
    return status;
  }
  return response;
}

}  // namespace vornal::usergrpcserver
