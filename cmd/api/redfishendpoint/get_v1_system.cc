/*
 * Answers one computer system, looked up by the identifier in the path. The user service does the
 * lookup, and toComputerSystem turns the first record found into JSON text. Status 200 is set only
 * by sendDocument, after the whole document is encoded, so a failure before that can still choose
 * its own status.
 */
#include "cmd/api/redfishendpoint/redfish_endpoint.h"
#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::redfishendpoint {

void RedfishEndpoint::getV1System(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getV1System()");
  restendpoint::RequestCallContext ctx(request);
  user::v1::RedfishFindSystemsRequest find;
  find.set_filter_type_id(std::string(request.PathVar("id")));
  absl::StatusOr<user::v1::RedfishFindSystemsResponse> found =
      user_grpc_server_.RedfishFindSystems(ctx.get(), find);
  if (!found.ok()) return restendpoint::RespondWithError(writer, found.status());
  // A device the caller may not read is answered like a missing one.
  if (found->computer_systems().empty()) return writer.WriteHeader(404);
  absl::StatusOr<std::string> document = toComputerSystem(found->computer_systems(0));
  // The lookup succeeded here; what failed is the encoding of the record, such as its OEM data.
  if (!document.ok()) return restendpoint::RespondWithOwnError(writer, document.status());
  sendDocument(writer, *document);
}

}  // namespace vornal::redfishendpoint
