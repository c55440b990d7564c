#ifndef VORNAL_CMD_API_REDFISHENDPOINT_REDFISH_ENDPOINT_H_
#define VORNAL_CMD_API_REDFISHENDPOINT_REDFISH_ENDPOINT_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "cmd/api/redfishendpoint/authorization_middleware.h"
#include "internal/http/handler.h"
#include "pkg/log/logger.h"
#include "vornal/user/v1/redfish.pb.h"

namespace vornal::http {
class Request;
class ResponseWriter;
class Router;
}  // namespace vornal::http
namespace vornal::usergrpcserver {
class UserGrpcServer;
}  // namespace vornal::usergrpcserver

namespace vornal::redfishendpoint {

// The members of one JSON object, each already encoded, written in ascending byte order of
// their names whatever order they were set in.
class SortedObject {
 public:
  // Sets `name` to the encoded JSON text `value`, replacing an earlier value.
  void SetRaw(const std::string& name, std::string value) { members_[name] = std::move(value); }
  void SetString(const std::string& name, std::string_view value);
  // The compact object text.
  std::string Text() const;

 private:
  std::map<std::string, std::string> members_;
};

// The Redfish facade under "/redfish": the version document, the service root, the account
// service, the chassis and computer-system collections and members, and the reset action,
// behind the facade's own gate. Every handler answers through the user service in process,
// with the caller the gate recorded.
//
// Ownership: borrows the user service and the router; it must outlive serving.
// Thread-safety: read-only after New; handlers run on any number of threads.
class RedfishEndpoint {
 public:
  // Fills the endpoint and mounts its routes on `router`, which must not serve yet.
  static std::unique_ptr<RedfishEndpoint> New(const AuthorizationMiddleware& authorization,
                                              http::Router& router,
                                              usergrpcserver::UserGrpcServer& user_grpc_server);

  RedfishEndpoint(const RedfishEndpoint&) = delete;
  RedfishEndpoint& operator=(const RedfishEndpoint&) = delete;

 private:
  RedfishEndpoint(const AuthorizationMiddleware& authorization,
                  usergrpcserver::UserGrpcServer& user_grpc_server);

  // Registers the routes on the "/redfish" sub-router and its "/v1" sub-router.
  void registerRoutes(http::Router& redfish);

  void getRoot(http::Request& request, http::ResponseWriter& writer) const;
  void getV1Root(http::Request& request, http::ResponseWriter& writer) const;
  void getV1AccountService(http::Request& request, http::ResponseWriter& writer) const;
  void getV1Chasses(http::Request& request, http::ResponseWriter& writer) const;
  void getV1Chassis(http::Request& request, http::ResponseWriter& writer) const;
  void getV1Systems(http::Request& request, http::ResponseWriter& writer) const;
  void getV1System(http::Request& request, http::ResponseWriter& writer) const;
  void postV1SystemsActionReset(http::Request& request, http::ResponseWriter& writer) const;

  // The documents of one chassis and one computer system; a failure is logged with its
  // error line and its text is the answer.
  absl::StatusOr<std::string> toChassis(
      const user::v1::RedfishFindChassesResponse::Chassis& chassis) const;
  absl::StatusOr<std::string> toComputerSystem(
      const user::v1::RedfishFindSystemsResponse::ComputerSystem& system) const;

  // Answers the JSON text `text` plus "\n" with status 200.
  void sendDocument(http::ResponseWriter& writer, const std::string& text) const;

  // A handler that calls `method` on this endpoint.
  http::Handler bind(void (RedfishEndpoint::*method)(http::Request&, http::ResponseWriter&) const);

  const AuthorizationMiddleware authorization_;
  usergrpcserver::UserGrpcServer& user_grpc_server_;
  const log::Logger logger_;
};

}  // namespace vornal::redfishendpoint

#endif  // VORNAL_CMD_API_REDFISHENDPOINT_REDFISH_ENDPOINT_H_
