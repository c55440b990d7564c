/*
 * Mounts the Redfish routes behind the authorization middleware and holds what the handlers share:
 * the JSON object builder and the sending of a finished document. New builds the endpoint, puts
 * the middleware on the "/redfish" sub-router and registers the handlers there. A request then
 * passes the middleware, reaches a bound handler and usually ends in sendDocument.
 */
#include "cmd/api/redfishendpoint/redfish_endpoint.h"

#include <utility>

#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/http/router.h"
#include "pkg/json/writer.h"
#include "pkg/log/log.h"

namespace vornal::redfishendpoint {

// Quotes and escapes the value, then stores it through SetRaw, so members_ holds nothing but
// encoded text.
void SortedObject::SetString(const std::string& name, std::string_view value) {
  std::string text;
  json::AppendQuoted(text, value);
  SetRaw(name, std::move(text));
}

// Names are quoted here, while values are copied as they are, so a SetRaw caller must supply valid
// JSON. Setting "Name" to "x" and then "Id" to "7" gives {"Id":"7","Name":"x"}.
std::string SortedObject::Text() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : members_) {
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, name);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

RedfishEndpoint::RedfishEndpoint(const AuthorizationMiddleware& authorization,
                                 usergrpcserver::UserGrpcServer& user_grpc_server)
    : authorization_(authorization),
      user_grpc_server_(user_grpc_server),
      logger_(log::WithField("component", "RedfishEndpoint")) {}

std::unique_ptr<RedfishEndpoint> RedfishEndpoint::New(
    const AuthorizationMiddleware& authorization, http::Router& router,
    usergrpcserver::UserGrpcServer& user_grpc_server) {
  std::unique_ptr<RedfishEndpoint> endpoint(new RedfishEndpoint(authorization, user_grpc_server));
  // The middleware closure and the bound handlers keep this raw pointer. It stays valid when the
  // unique_ptr is moved to the caller, but not after the endpoint is destroyed.
  const RedfishEndpoint* self = endpoint.get();
  http::Router& redfish = router.PathPrefix("/redfish");
  redfish.Use(
      [self](http::Handler next) { return self->authorization_.Middleware(std::move(next)); });
  endpoint->registerRoutes(redfish);
  return endpoint;
}

http::Handler RedfishEndpoint::bind(void (RedfishEndpoint::*method)(http::Request&,
                                                                    http::ResponseWriter&) const) {
  return [this, method](http::Request& request, http::ResponseWriter& writer) {
    (this->*method)(request, writer);
  };
}

// Paths are relative to their sub-router, so "/Chassis/{id}" here is "/redfish/v1/Chassis/{id}".
// The handlers read the variable by the name "id", so renaming it here breaks their lookups.
void RedfishEndpoint::registerRoutes(http::Router& redfish) {
  redfish.Handle("", bind(&RedfishEndpoint::getRoot)).Methods({"GET"});
  http::Router& v1 = redfish.PathPrefix("/v1");
  v1.Handle("/", bind(&RedfishEndpoint::getV1Root)).Methods({"GET"});
  v1.Handle("/AccountService", bind(&RedfishEndpoint::getV1AccountService)).Methods({"GET"});
  v1.Handle("/Chassis", bind(&RedfishEndpoint::getV1Chasses)).Methods({"GET"});
  v1.Handle("/Chassis/{id}", bind(&RedfishEndpoint::getV1Chassis)).Methods({"GET"});
  v1.Handle("/Systems", bind(&RedfishEndpoint::getV1Systems)).Methods({"GET"});
  v1.Handle("/Systems/{id}", bind(&RedfishEndpoint::getV1System)).Methods({"GET"});
  v1.Handle("/Systems/{id}/Actions/ComputerSystem.Reset",
            bind(&RedfishEndpoint::postV1SystemsActionReset))
      .Methods({"POST"});
}

void RedfishEndpoint::sendDocument(http::ResponseWriter& writer, const std::string& text) const {
  writer.Header().Set("Content-Type", "application/json");
  writer.WriteHeader(200);
  // The status is already written at this point, so a failed write can only be logged.
  if (absl::Status written = writer.Write(text + "\n"); !written.ok()) {
    logger_.Error("Error encoding response", {{"error", written}});
  }
}

}  // namespace vornal::redfishendpoint
