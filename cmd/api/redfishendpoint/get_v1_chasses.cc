/*
 * Lists the chassis as a Redfish collection of links. The user service is asked for all of them
 * with a projection on "_id", and a failed call is answered from its status. Each record then
 * becomes a small member object, and the joined array goes into the collection document.
 */
#include "cmd/api/redfishendpoint/redfish_endpoint.h"
#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/json/writer.h"

namespace vornal::redfishendpoint {

void RedfishEndpoint::getV1Chasses(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getV1Chasses()");
  restendpoint::RequestCallContext ctx(request);
  user::v1::RedfishFindChassesRequest find;
  find.set_filter_type_all(true);
  (*find.mutable_projection())["_id"] = true;
  absl::StatusOr<user::v1::RedfishFindChassesResponse> found =
      user_grpc_server_.RedfishFindChasses(ctx.get(), find);
  if (!found.ok()) return restendpoint::RespondWithError(writer, found.status());

  std::string members = "[";
  for (const auto& chassis : found->chasses()) {
    // A size above 1 means a member already follows the bracket, so two records give
    // "[{...},{...}]" and none gives "[]".
    if (members.size() > 1) members += ',';
    SortedObject member;
    member.SetString("@odata.id", "/redfish/v1/Chassis/" + chassis.id());
    if (chassis.has_asset_tag()) member.SetString("AssetTag", chassis.asset_tag());
    members += member.Text();
  }
  members += ']';
  SortedObject document;
  document.SetString("@odata.id", "/redfish/v1/Chassis");
  document.SetString("@odata.type", "#ChassisCollection.ChassisCollection");
  // SetRaw keeps the count a JSON number, and "Members" an array; SetString would quote both.
  document.SetRaw("Count", std::to_string(found->chasses_size()));
  document.SetRaw("Members", std::move(members));
  document.SetString("Name", "Chassis Collection");
  sendDocument(writer, document.Text());
}

}  // namespace vornal::redfishendpoint
