// Service instances. An instance's agents are the system's own business and never answered.

#include <string>
#include <vector>

#include "cmd/api/restendpoint/authorization_middleware.h"
#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/restendpoint/validation_answer.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/device_pb.h"
#include "cmd/api/storage/model/service_instance.h"
#include "cmd/api/storage/model/service_instance_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::restendpoint {
namespace {

// The envelope names differ between create and put, and each is handed to DecodeBodyRecord by its
// own handler. Both handlers use the same record key "serviceInstance".
constexpr char kCreateServiceInstanceEnvelope[] = "createServiceInstanceRequestType";
constexpr char kPutServiceInstanceEnvelope[] = "putServiceInstanceRequestType";

// Each service instance answered here goes through this function, whether it was listed, read,
// created or updated. The message is converted first and the agents are marked absent afterwards,
// because a conversion run later could fill them in again. A handler that answers an instance by
// another way would show its agents.
model::ServiceInstance AnsweredServiceInstance(const user::v1::ServiceInstance& message) {
  model::ServiceInstance instance;
  model::FromPB(message, instance);
  instance.agent_ids.SetAbsent();
  return instance;
}

// Copies the id so that callers get a plain string and need not test a pointer. A request with no
// current user gives an empty string, which goes on to the filter or the validation like any other
// id.
std::string ServiceInstanceCaller(const http::Request& request) {
  const std::string* caller = AuthorizationMiddleware::CurrentUserID(request);
  return caller == nullptr ? std::string() : *caller;
}

// The first value of "filter[<field>]" however often it occurs, an empty one kept as is.
void FirstServiceInstanceFilterValue(
    const http::QueryValues& query, const std::string& field,
    std::string* (*mutable_member)(user::v1::ServiceInstanceFilter*),
    user::v1::ServiceInstanceFilter& filter) {
  // The key is built around the whole field text, so "service" looks up "filter[service]" and
  // "service[tag]" looks up "filter[service[tag]]". The match is exact.
  auto values = query.find("filter[" + field + "]");
  // The accessor is called only once a value is known to exist. A protobuf mutable accessor marks
  // a field that tracks presence as set, so calling it earlier would turn an absent filter into an
  // empty one. With "filter[service]=a&filter[service]=b" the result is "a".
  if (values == query.end() || values->second.empty()) return;
  *mutable_member(&filter) = values->second.front();
}

// Always the caller's own instances; creator and plan stay unset.
user::v1::ServiceInstanceFilter parseServiceInstancesFilter(const http::QueryValues& query,
                                                            const std::string& caller) {
  user::v1::ServiceInstanceFilter filter;
  // The owner is taken from the caller and not from the query, so a query parameter cannot widen
  // the list to another user's instances.
  filter.set_owner_user_id(caller);
  // The lambdas capture nothing, which is what lets them convert to the plain function pointer the
  // helper takes. Adding a capture would stop this from compiling.
  FirstServiceInstanceFilterValue(
      query, "service", [](user::v1::ServiceInstanceFilter* f) { return f->mutable_service_id(); },
      filter);
  FirstServiceInstanceFilterValue(
      query, "service[tag]",
      [](user::v1::ServiceInstanceFilter* f) { return f->mutable_service_tag(); }, filter);
  return filter;
}

// Reduces the validation to what PassesValidation takes. A validation that could not run stays an
// error status, while one that ran gives its list of errors, so the two cases remain distinct. The
// status has to be tested first, as the errors exist only in a successful result.
usergrpcserver::ValidationResult ServiceInstanceFindings(
    const absl::StatusOr<usergrpcserver::ServiceInstanceValidation>& validation) {
  if (!validation.ok()) return validation.status();
  return validation->errors;
}

}  // namespace

// One path carries several methods, so each registration is narrowed by Methods. The "{id}" in the
// pattern is the name the handlers later pass to PathVar, and the two have to stay the same.
void RestEndpoint::registerServiceInstanceRoutes(http::Router& v1) {
  v1.Handle("/serviceInstances", bind(&RestEndpoint::getServiceInstances)).Methods({"GET"});
  v1.Handle("/serviceInstances", bind(&RestEndpoint::postServiceInstance)).Methods({"POST"});
  v1.Handle("/serviceInstances/{id}", bind(&RestEndpoint::deleteServiceInstance))
      .Methods({"DELETE"});
  v1.Handle("/serviceInstances/{id}", bind(&RestEndpoint::getServiceInstance)).Methods({"GET"});
  v1.Handle("/serviceInstances/{id}", bind(&RestEndpoint::putServiceInstance)).Methods({"PUT"});
}

void RestEndpoint::getServiceInstances(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getServiceInstances()", {{"query", QueryText(request)}});
  user::v1::FindServiceInstancesRequest find;
  *find.mutable_filter() =
      parseServiceInstancesFilter(request.Query(), ServiceInstanceCaller(request));
  // The context holder is a named local so that it lives until the handler ends, past the call
  // that uses what get() returns.
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindServiceInstancesResponse> found =
      user_grpc_server_.FindServiceInstances(ctx.get(), find);
  // Returning here keeps the code below from reading the response out of a failed result, which
  // holds none.
  if (!found.ok()) return RespondWithError(writer, found.status());
  std::vector<model::ServiceInstance> instances;
  instances.reserve(found->service_instances_size());
  for (const user::v1::ServiceInstance& message : found->service_instances()) {
    instances.push_back(AnsweredServiceInstance(message));
  }
  Envelope answer;
  answer.List("serviceInstances", instances);
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::postServiceInstance(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("postServiceInstance()");
  model::ServiceInstance instance;
  // A false result ends the handler with nothing more written, since the writer was handed to
  // DecodeBodyRecord for the answer. Validation and creation therefore work only on a decoded
  // instance.
  if (!DecodeBodyRecord(logger_, request, writer, "serviceInstance", kCreateServiceInstanceEnvelope,
                        "service instance", instance)) {
    return;
  }
  // Quotas apply to a new instance; a valid one takes its plan's service.
  if (!PassesValidation(logger_, writer,
                        ServiceInstanceFindings(user_grpc_server_.ValidateServiceInstance(
                            instance, /*existing=*/false, ServiceInstanceCaller(request))),
                        "Failure validating service instance",
                        "Service instance validation failed")) {
    return;
  }
  // The request is built after validation, so it carries the instance as validation left it.
  user::v1::CreateServiceInstanceRequest create;
  *create.mutable_service_instance() = model::ToPB(instance);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::CreateServiceInstanceResponse> created =
      user_grpc_server_.CreateServiceInstance(ctx.get(), create);
  if (!created.ok()) return RespondWithError(writer, created.status());
  Envelope answer;
  // The answer is made from the instance the service returned and not from the decoded body, so it
  // shows what the service reports as created.
  answer.Record("serviceInstance", AnsweredServiceInstance(created->service_instance()));
  SendEnvelope(logger_, writer, 201, answer);
}

void RestEndpoint::deleteServiceInstance(http::Request& request,
                                         http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("deleteServiceInstance()", {{"id", id}});
  user::v1::DeleteServiceInstanceRequest del;
  del.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::DeleteServiceInstanceResponse> deleted =
      user_grpc_server_.DeleteServiceInstance(ctx.get(), del);
  if (!deleted.ok()) return RespondWithError(writer, deleted.status());
  // Status 204 means success without content, so no envelope is sent. It is written only after the
  // deletion succeeded.
  writer.WriteHeader(204);
}

void RestEndpoint::getServiceInstance(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getServiceInstance()", {{"id", id}});
  user::v1::FindServiceInstanceRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindServiceInstanceResponse> found =
      user_grpc_server_.FindServiceInstance(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.Record("serviceInstance", AnsweredServiceInstance(found->service_instance()));
  SendEnvelope(logger_, writer, 0, answer);
}

// The devices whose reservation the update changed are side-loaded.
void RestEndpoint::putServiceInstance(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("putServiceInstance()", {{"id", id}});
  model::ServiceInstance instance;
  if (!DecodeBodyRecord(logger_, request, writer, "serviceInstance", kPutServiceInstanceEnvelope,
                        "service instance", instance)) {
    return;
  }
  // The id in the path replaces the one in the body, and this has to happen before validation and
  // update read it. A PUT to "/serviceInstances/a" whose body says "b" is validated and updated as
  // "a".
  instance.id = id;
  if (!PassesValidation(logger_, writer,
                        ServiceInstanceFindings(user_grpc_server_.ValidateServiceInstance(
                            instance, /*existing=*/true, ServiceInstanceCaller(request))),
                        "Failure validating service instance",
                        "Service instance validation failed")) {
    return;
  }
  user::v1::UpdateServiceInstanceRequest update;
  *update.mutable_service_instance() = model::ToPB(instance);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::UpdateServiceInstanceResponse> updated =
      user_grpc_server_.UpdateServiceInstance(ctx.get(), update);
  if (!updated.ok()) return RespondWithError(writer, updated.status());
  Envelope answer;
  answer.Record("serviceInstance", AnsweredServiceInstance(updated->service_instance()));
  std::vector<model::Device> devices;
  devices.reserve(updated->changed_devices_size());
  // The devices come from the update's own response, so no second query is needed to learn which
  // ones changed. They are converted one by one and moved into the vector reserved above.
  for (const user::v1::Device& message : updated->changed_devices()) {
    model::Device device;
    (void)model::FromPB(message, device);
    devices.push_back(std::move(device));
  }
  answer.ListIfAny("devices", devices);
  SendEnvelope(logger_, writer, 200, answer);
}

}  // namespace vornal::restendpoint
