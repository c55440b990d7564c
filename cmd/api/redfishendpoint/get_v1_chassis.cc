/*
 * Answers one chassis, looked up by the identifier in the path. The user service does the lookup,
 * and toChassis turns the first record found into JSON text. The document is complete before
 * sendDocument sets status 200, so an encoding failure can still be answered as an error.
 */
#include "cmd/api/redfishendpoint/redfish_endpoint.h"
#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::redfishendpoint {

void RedfishEndpoint::getV1Chassis(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getV1Chassis()");
  restendpoint::RequestCallContext ctx(request);
  user::v1::RedfishFindChassesRequest find;
  find.set_filter_type_id(std::string(request.PathVar("id")));
  absl::StatusOr<user::v1::RedfishFindChassesResponse> found =
      user_grpc_server_.RedfishFindChasses(ctx.get(), find);
  if (!found.ok()) return restendpoint::RespondWithError(writer, found.status());
  // A chassis the caller may not read is answered like a missing one.
  if (found->chasses().empty()) return writer.WriteHeader(404);
  absl::StatusOr<std::string> document = toChassis(found->chasses(0));
  // This failure arose while encoding here, not in the service call, hence the other responder.
  if (!document.ok()) return restendpoint::RespondWithOwnError(writer, document.status());
  sendDocument(writer, *document);
}

}  // namespace vornal::redfishendpoint
