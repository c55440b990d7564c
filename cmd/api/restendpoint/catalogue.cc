// The catalogue reads: chassis, device, HAT and lambda trigger types, plans, roles, services
// and tags. Services are answered with the identifiers of their visible plans.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/settings/settings.h"
#include "cmd/api/storage/model/chassis_type.h"
#include "cmd/api/storage/model/chassis_type_pb.h"
#include "cmd/api/storage/model/device_type.h"
#include "cmd/api/storage/model/device_type_pb.h"
#include "cmd/api/storage/model/hat_type.h"
#include "cmd/api/storage/model/hat_type_pb.h"
#include "cmd/api/storage/model/lambda_trigger_type.h"
#include "cmd/api/storage/model/lambda_trigger_type_pb.h"
#include "cmd/api/storage/model/plan.h"
#include "cmd/api/storage/model/plan_pb.h"
#include "cmd/api/storage/model/role.h"
#include "cmd/api/storage/model/role_pb.h"
#include "cmd/api/storage/model/service.h"
#include "cmd/api/storage/model/service_pb.h"
#include "cmd/api/storage/model/tag.h"
#include "cmd/api/storage/model/tag_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::restendpoint {
namespace {

// A service as answered: its members followed by the identifiers of its visible plans.
struct CatalogueServiceAnswer {
  // These members mirror model::Service and are copied one at a time in CatalogueServiceWithPlans.
  // A member added to the model reaches the answer only if it is added here, in Fields() and in
  // that function.
  std::string id;
  model::List<std::string> compatible_image_ids;
  std::string description;
  std::string display_name;
  std::string image_url;
  std::string long_description;
  model::TextMap metadata;
  std::string name;
  model::List<std::string> tags;
  // Initialised explicitly because a plain bool has no value of its own in a default-constructed
  // object.
  bool visible = false;
  model::Time created_at;
  std::string created_by_user_id;
  model::Time updated_at;
  std::string updated_by_user_id;
  model::List<std::string> plans;  // present, so [] when none

  // Describes the members to the model layer as a compile-time list. The two texts after each
  // member pointer are its names, and they agree everywhere except for the identifier, which is
  // "id" in the first and "_id" in the second.
  static constexpr auto Fields() {
    using S = CatalogueServiceAnswer;
    // The published names are not always the member names: compatible_image_ids goes out as
    // "compatibleImages" and created_by_user_id as "createdBy". Clients see these texts, so
    // renaming a member is harmless while changing a text is not. "tags" and "compatibleImages"
    // are marked omitempty; "plans" is not, so that it stays in the answer when empty.
    return model::FieldList{
        model::Field(&S::id, "id", "_id"),
        model::Field(&S::compatible_image_ids, "compatibleImages,omitempty",
                     "compatibleImages,omitempty", "hasMany=image"),
        model::Field(&S::description, "description", "description"),
        model::Field(&S::display_name, "displayName", "displayName"),
        model::Field(&S::image_url, "imageUrl", "imageUrl"),
        model::Field(&S::long_description, "longDescription", "longDescription"),
        model::Field(&S::metadata, "metadata", "metadata"),
        model::Field(&S::name, "name", "name"),
        model::Field(&S::tags, "tags,omitempty", "tags,omitempty"),
        model::Field(&S::visible, "visible", "visible"),
        model::Field(&S::created_at, "createdAt", "createdAt"),
        model::Field(&S::created_by_user_id, "createdBy", "createdBy"),
        model::Field(&S::updated_at, "updatedAt", "updatedAt"),
        model::Field(&S::updated_by_user_id, "updatedBy", "updatedBy"),
        model::Field(&S::plans, "plans", "plans"),
    };
  }
};

// Joins a service with plan identifiers that the caller has already loaded; it makes no call
// itself. The vector is taken by value so that a caller can move its list in without a copy.
CatalogueServiceAnswer CatalogueServiceWithPlans(const user::v1::Service& message,
                                                 std::vector<std::string> plans) {
  // The conversion goes through model::Service so that the reading of the protobuf message stays
  // in model::FromPB, shared with the rest of the model layer.
  model::Service service;
  model::FromPB(message, service);
  CatalogueServiceAnswer answer;
  // The local service is discarded at the end of the function, so its strings and lists can be
  // moved out. The flag and the two times are plainly copied.
  answer.id = std::move(service.id);
  answer.compatible_image_ids = std::move(service.compatible_image_ids);
  answer.description = std::move(service.description);
  answer.display_name = std::move(service.display_name);
  answer.image_url = std::move(service.image_url);
  answer.long_description = std::move(service.long_description);
  answer.metadata = std::move(service.metadata);
  answer.name = std::move(service.name);
  answer.tags = std::move(service.tags);
  answer.visible = service.visible;
  answer.created_at = service.created_at;
  answer.created_by_user_id = std::move(service.created_by_user_id);
  answer.updated_at = service.updated_at;
  answer.updated_by_user_id = std::move(service.updated_by_user_id);
  // Assigned even when the vector is empty, so a service without visible plans is answered with an
  // empty list and not with a missing one.
  answer.plans = model::List<std::string>(std::move(plans));
  return answer;
}

// Turns a protobuf message into a model record in one expression, for the handlers that answer a
// single record. Record has to be named by the caller while Message is deduced, as in
// CatalogueRecord<model::Tag>(found->tag()). It discards anything FromPB returns, so it does not
// suit model::Plan, whose conversion can fail; getPlan does that conversion itself.
template <typename Record, typename Message>
Record CatalogueRecord(const Message& message) {
  Record record;
  model::FromPB(message, record);
  return record;
}

}  // namespace

// Every route here is a GET, in pairs of a list and a single record. With the router mounted at
// "/v1", the chassis, device and HAT types, the plans and the services fall under the anonymous
// prefixes of AuthorizationMiddleware and are served without credentials; lambda trigger types,
// roles and tags do not, so the gate demands a verified caller for them. Renaming a path can
// therefore change who may read it.
void RestEndpoint::registerCatalogueRoutes(http::Router& v1) {
  v1.Handle("/chassisTypes", bind(&RestEndpoint::getChassisTypes)).Methods({"GET"});
  v1.Handle("/chassisTypes/{id}", bind(&RestEndpoint::getChassisType)).Methods({"GET"});
  v1.Handle("/deviceTypes", bind(&RestEndpoint::getDeviceTypes)).Methods({"GET"});
  v1.Handle("/deviceTypes/{id}", bind(&RestEndpoint::getDeviceType)).Methods({"GET"});
  v1.Handle("/hatTypes", bind(&RestEndpoint::getHatTypes)).Methods({"GET"});
  v1.Handle("/hatTypes/{id}", bind(&RestEndpoint::getHatType)).Methods({"GET"});
  v1.Handle("/lambdaTriggerTypes", bind(&RestEndpoint::getLambdaTriggerTypes)).Methods({"GET"});
  v1.Handle("/lambdaTriggerTypes/{id}", bind(&RestEndpoint::getLambdaTriggerType)).Methods({"GET"});
  v1.Handle("/plans", bind(&RestEndpoint::getPlans)).Methods({"GET"});
  v1.Handle("/plans/{id}", bind(&RestEndpoint::getPlan)).Methods({"GET"});
  v1.Handle("/roles", bind(&RestEndpoint::getRoles)).Methods({"GET"});
  v1.Handle("/roles/{id}", bind(&RestEndpoint::getRole)).Methods({"GET"});
  v1.Handle("/services", bind(&RestEndpoint::getServices)).Methods({"GET"});
  v1.Handle("/services/{id}", bind(&RestEndpoint::getService)).Methods({"GET"});
  v1.Handle("/tags", bind(&RestEndpoint::getTags)).Methods({"GET"});
  v1.Handle("/tags/{id}", bind(&RestEndpoint::getTag)).Methods({"GET"});
}

void RestEndpoint::getChassisTypes(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getChassisTypes()", {{"query", QueryText(request)}});
  user::v1::FindChassisTypesRequest find;
  // An empty value asks for the empty type: there is no "no type" to name here.
  if (std::optional<std::string> type = FilterValue(request.Query(), "type", /*keep_empty=*/true)) {
    // Reached for an empty value too, since keep_empty lets the optional hold an empty string.
    // Only when FilterValue yields nothing is the filter left unset.
    find.mutable_filter()->set_type(*type);
  }
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindChassisTypesResponse> found =
      user_grpc_server_.FindChassisTypes(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  // Lists go out under the plural key and single records under the singular one, here
  // "chassisTypes" against "chassisType" in getChassisType.
  answer.List("chassisTypes", model::ChassisTypesFromPB(found->chassis_types()));
  SendEnvelope(logger_, writer, 0, answer);
}

// The pattern for the single-record reads: the path's identifier is forwarded as it stands, and an
// unknown one is not detected here but comes back as a failed status from the server, which
// RespondWithError turns into the answer.
void RestEndpoint::getChassisType(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getChassisType()", {{"id", id}});
  user::v1::FindChassisTypeRequest find;
  find.set_id(id);
  // Kept as a named local so that the context outlives the call that uses it through ctx.get().
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindChassisTypeResponse> found =
      user_grpc_server_.FindChassisType(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.Record("chassisType", CatalogueRecord<model::ChassisType>(found->chassis_type()));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::getDeviceTypes(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getDeviceTypes()", {{"query", QueryText(request)}});
  user::v1::FindDeviceTypesRequest find;
  // Calling the mutable accessor is enough to make the filter present in the message, though
  // empty. Dropping this seemingly idle line would send a request with no filter at all, which the
  // server can tell apart.
  find.mutable_filter();
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindDeviceTypesResponse> found =
      user_grpc_server_.FindDeviceTypes(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.List("deviceTypes", model::DeviceTypesFromPB(found->device_types()));
  SendEnvelope(logger_, writer, 0, answer);
}

// The identifier is copied into a string of its own, which then serves both the trace line and the
// request message.
void RestEndpoint::getDeviceType(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getDeviceType()", {{"id", id}});
  user::v1::FindDeviceTypeRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindDeviceTypeResponse> found =
      user_grpc_server_.FindDeviceType(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.Record("deviceType", CatalogueRecord<model::DeviceType>(found->device_type()));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::getHatTypes(http::Request& request, http::ResponseWriter& writer) const {
  // The query text is only logged. No parameter is copied into the request, so a query string does
  // not narrow the list.
  logger_.Trace("getHatTypes()", {{"query", QueryText(request)}});
  user::v1::FindHatTypesRequest find;
  // Marks the filter as present but empty, as in getDeviceTypes.
  find.mutable_filter();
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindHatTypesResponse> found =
      user_grpc_server_.FindHatTypes(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.List("hatTypes", model::HatTypesFromPB(found->hat_types()));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::getHatType(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getHatType()", {{"id", id}});
  user::v1::FindHatTypeRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindHatTypeResponse> found =
      user_grpc_server_.FindHatType(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  // The record is converted only after the status check above, because reading found without a
  // value would be an error.
  answer.Record("hatType", CatalogueRecord<model::HatType>(found->hat_type()));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::getLambdaTriggerTypes(http::Request& request,
                                         http::ResponseWriter& writer) const {
  logger_.Trace("getLambdaTriggerTypes()", {{"query", QueryText(request)}});
  user::v1::FindLambdaTriggerTypesRequest find;
  // Present but empty filter again: no criterion is sent, yet the field counts as set.
  find.mutable_filter();
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindLambdaTriggerTypesResponse> found =
      user_grpc_server_.FindLambdaTriggerTypes(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.List("lambdaTriggerTypes", model::LambdaTriggerTypesFromPB(found->lambda_trigger_types()));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::getLambdaTriggerType(http::Request& request,
                                        http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getLambdaTriggerType()", {{"id", id}});
  user::v1::FindLambdaTriggerTypeRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  // A failure leaves through RespondWithError before any Envelope exists, so the client gets
  // either an error or a complete record, not a mixture.
  absl::StatusOr<user::v1::FindLambdaTriggerTypeResponse> found =
      user_grpc_server_.FindLambdaTriggerType(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.Record("lambdaTriggerType",
                CatalogueRecord<model::LambdaTriggerType>(found->lambda_trigger_type()));
  SendEnvelope(logger_, writer, 0, answer);
}

// Reads no parameter: the visible plans, or with "show-hidden" the hidden ones alone.
void RestEndpoint::getPlans(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getPlans()");
  user::v1::FindPlansRequest find;
  // The setting is inverted and read on each request: with "show-hidden" false the filter asks for
  // visible = true, with it true for visible = false. One answer thus holds one kind or the other,
  // not both.
  find.mutable_filter()->set_visible(!settings::GetBool("show-hidden"));
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindPlansResponse> found = user_grpc_server_.FindPlans(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  // Unlike the other list conversions in these handlers, this one can fail. The result covers the
  // whole list, so a failed conversion refuses the entire answer and no partial list is sent.
  absl::StatusOr<std::vector<model::Plan>> plans = model::PlansFromPB(found->plans());
  // The failure arose while converting here and not in the server's reply, hence
  // RespondWithOwnError where the line above uses RespondWithError.
  if (!plans.ok()) return RespondWithOwnError(writer, plans.status());
  Envelope answer;
  answer.List("plans", *plans);
  SendEnvelope(logger_, writer, 0, answer);
}

// Only the identifier is sent; neither visibility nor "show-hidden" is considered here, in
// contrast to getPlans.
void RestEndpoint::getPlan(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getPlan()", {{"id", id}});
  user::v1::FindPlanRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindPlanResponse> found = user_grpc_server_.FindPlan(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  model::Plan plan;
  // The status lives only inside this if statement. On failure the partly filled plan is dropped
  // and only the error is answered.
  if (absl::Status converted = model::FromPB(found->plan(), plan); !converted.ok()) {
    return RespondWithOwnError(writer, converted);
  }
  Envelope answer;
  answer.Record("plan", plan);
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::getRoles(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getRoles()", {{"query", QueryText(request)}});
  user::v1::FindRolesRequest find;
  // Sets an empty filter, so the request asks for roles without naming a criterion.
  find.mutable_filter();
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindRolesResponse> found = user_grpc_server_.FindRoles(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.List("roles", model::RolesFromPB(found->roles()));
  SendEnvelope(logger_, writer, 0, answer);
}

// Needs no conversion check like the one in getPlan: the role goes through CatalogueRecord, which
// yields a record directly.
void RestEndpoint::getRole(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getRole()", {{"id", id}});
  user::v1::FindRoleRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindRoleResponse> found = user_grpc_server_.FindRole(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.Record("role", CatalogueRecord<model::Role>(found->role()));
  SendEnvelope(logger_, writer, 0, answer);
}

// Returns the identifiers of a service's visible plans, in the order the server lists them. An
// empty vector is a success and means that there are none; a failed query is logged and its status
// returned. The caller's context is used so that the look-up runs as part of the same request.
absl::StatusOr<std::vector<std::string>> RestEndpoint::loadServicePlans(
    grpc::CallContext& ctx, const std::string& service_id) const {
  user::v1::FindPlansRequest find;
  find.mutable_filter()->set_service_id(service_id);
  // Fixed to true, regardless of the "show-hidden" setting that getPlans follows. Services thus do
  // not list hidden plans even when the plan list shows them.
  find.mutable_filter()->set_visible(true);
  absl::StatusOr<user::v1::FindPlansResponse> found = user_grpc_server_.FindPlans(ctx, find);
  if (!found.ok()) {
    logger_.Error("Failed loading plans for service", {{"error", found.status()}});
    return found.status();
  }
  std::vector<std::string> ids;
  ids.reserve(found->plans_size());
  // Only the identifiers are kept, so the plans need no model conversion and the failure it could
  // bring does not arise here.
  for (const user::v1::Plan& plan : found->plans()) ids.push_back(plan.id());
  return ids;
}

// Makes one query for the services and then one plan query for each of them, in sequence: 20
// services cost 21 calls. The time taken therefore grows with the number of services listed.
void RestEndpoint::getServices(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getServices()", {{"query", QueryText(request)}});
  user::v1::FindServicesRequest find;
  // Stated explicitly, so hidden services are not requested whatever the query string says.
  find.mutable_filter()->set_include_non_visible(false);
  const http::QueryValues& query = request.Query();
  // A parameter can hold several values and only the first is used: "filter[tag]=a&filter[tag]=b"
  // filters by "a". The check for an empty list is needed because front() on an empty container is
  // undefined behaviour.
  if (auto tags = query.find("filter[tag]"); tags != query.end() && !tags->second.empty()) {
    find.mutable_filter()->set_tag(tags->second.front());
  }
  // One context serves the service query and all the plan look-ups in the loop, so it has to stay
  // alive until the loop is done.
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindServicesResponse> found =
      user_grpc_server_.FindServices(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  std::vector<CatalogueServiceAnswer> services;
  services.reserve(found->services_size());
  for (const user::v1::Service& service : found->services()) {
    absl::StatusOr<std::vector<std::string>> plans = loadServicePlans(ctx.get(), service.id());
    if (!plans.ok()) {
      logger_.Error("Failed loading plans for service", {{"error", plans.status()}});
      // A failed plan look-up ends the whole answer, including the services already gathered. It
      // is sent as an internal error and not through RespondWithError, so the plan query's status
      // is not presented as the outcome of the service query. Nothing has been written yet, so the
      // status can still be chosen.
      return SendInternalServerError(logger_, writer);
    }
    // Moves the vector out of the StatusOr; plans is not used again in this round. Services keep
    // the order in which the server returned them.
    services.push_back(CatalogueServiceWithPlans(service, *std::move(plans)));
  }
  Envelope answer;
  answer.List("services", services);
  SendEnvelope(logger_, writer, 0, answer);
}

// Takes two calls, the service first and its plans second, so an unknown service fails before any
// plan is looked up.
void RestEndpoint::getService(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getService()", {{"id", id}});
  user::v1::FindServiceRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindServiceResponse> found =
      user_grpc_server_.FindService(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  // Uses the identifier from the service that was found, not the text from the path, so the plans
  // belong to the record being answered.
  absl::StatusOr<std::vector<std::string>> plans =
      loadServicePlans(ctx.get(), found->service().id());
  if (!plans.ok()) {
    logger_.Error("Failed loading plans for service", {{"error", plans.status()}});
    // Same choice as in getServices: the service is not answered without its plans, and the cause
    // stays in the log while the client sees an internal error.
    return SendInternalServerError(logger_, writer);
  }
  Envelope answer;
  answer.Record("service", CatalogueServiceWithPlans(found->service(), *std::move(plans)));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::getTags(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getTags()", {{"query", QueryText(request)}});
  user::v1::FindTagsRequest find;
  // Makes the empty filter present. Unlike the "filter[tag]" parameter of getServices, nothing
  // from the query is put into it.
  find.mutable_filter();
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindTagsResponse> found = user_grpc_server_.FindTags(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.List("tags", model::TagsFromPB(found->tags()));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::getTag(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getTag()", {{"id", id}});
  user::v1::FindTagRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindTagResponse> found = user_grpc_server_.FindTag(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  // The conversion result is a temporary handed straight to the Envelope, which is sent before the
  // handler returns.
  answer.Record("tag", CatalogueRecord<model::Tag>(found->tag()));
  SendEnvelope(logger_, writer, 0, answer);
}

}  // namespace vornal::restendpoint
