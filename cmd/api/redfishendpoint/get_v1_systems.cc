/*
 * Lists the computer systems as a Redfish collection of links. The user service is asked for all
 * of them with a projection on "_id", and a failed call is answered from its status. Each record
 * then becomes a small member object, and the joined array goes into the collection document.
 */
#include "cmd/api/redfishendpoint/redfish_endpoint.h"
#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/json/writer.h"

namespace vornal::redfishendpoint {

void RedfishEndpoint::getV1Systems(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getV1Systems()");
  restendpoint::RequestCallContext ctx(request);
  user::v1::RedfishFindSystemsRequest find;
  find.set_filter_type_all(true);
  (*find.mutable_projection())["_id"] = true;
  absl::StatusOr<user::v1::RedfishFindSystemsResponse> found =
      user_grpc_server_.RedfishFindSystems(ctx.get(), find);
  if (!found.ok()) return restendpoint::RespondWithError(writer, found.status());

  std::string members = "[";
  for (const auto& system : found->computer_systems()) {
    // The opening bracket alone has size 1, so the first member gets no comma and an empty result
    // stays "[]".
    if (members.size() > 1) members += ',';
    SortedObject member;
    member.SetString("@odata.id", "/redfish/v1/Systems/" + system.id());
    if (system.has_asset_tag()) member.SetString("AssetTag", system.asset_tag());
    members += member.Text();
  }
  members += ']';
  SortedObject document;
  document.SetString("@odata.id", "/redfish/v1/Systems");
  document.SetString("@odata.type", "#ComputerSystemCollection.ComputerSystemCollection");
  // Both values are JSON text already; through SetString a count of 2 would become the string "2".
  document.SetRaw("Count", std::to_string(found->computer_systems_size()));
  document.SetRaw("Members", std::move(members));
  document.SetString("Name", "Computer System Collection");
  sendDocument(writer, document.Text());
}

}  // namespace vornal::redfishendpoint
