/*
 * Answers the account service resource with a constant document that needs no call to the user
 * service. nlohmann reads a braced list of pairs that each start with a string as an object, so
 * "Status" becomes a nested object.
 */
#include "cmd/api/redfishendpoint/redfish_endpoint.h"
#include "nlohmann/json.hpp"
#include "pkg/json/writer.h"

namespace vornal::redfishendpoint {

void RedfishEndpoint::getV1AccountService(http::Request&, http::ResponseWriter& writer) const {
  logger_.Trace("getV1AccountService()");
  const nlohmann::json document = {
      {"@odata.id", "/redfish/v1/AccountService"},
      {"@odata.type", "#AccountService.v1_11_1.AccountService"},
      {"Description", "Account Service"},
      {"Id", "AccountService"},
      {"Name", "Account Service"},
      {"ServiceEnabled", true},
      {"Status", {{"Health", "OK"}, {"HealthRollup", ""}, {"State", "Enabled"}}},
  };
  sendDocument(writer, json::Marshal(document).value());
}

}  // namespace vornal::redfishendpoint
