/*
 * Answers the service root, from which a client finds the chassis and system collections. The
 * document is built from constants alone, so it does not depend on the caller or on stored
 * records. The paths under "Chassis" and "Systems" must stay equal to the routes that
 * registerRoutes mounts, or clients follow dead links. "Links" is spelled as an explicit empty
 * object so that it is sent as {}.
 */
#include "cmd/api/redfishendpoint/redfish_endpoint.h"
#include "nlohmann/json.hpp"
#include "pkg/json/writer.h"

namespace vornal::redfishendpoint {

void RedfishEndpoint::getV1Root(http::Request&, http::ResponseWriter& writer) const {
  logger_.Trace("getV1Root()");
  // The account service is served but not linked: clients find it by its fixed path.
  const nlohmann::json document = {
      {"@odata.id", "/redfish/v1"},
      {"@odata.type", "#ServiceRoot.v1_14_0.ServiceRoot"},
      {"Chassis", {{"@odata.id", "/redfish/v1/Chassis"}}},
      {"Id", "RootService"},
      {"Links", nlohmann::json::object()},
      {"Name", "Root Service"},
      {"Product", "Vornal Agent"},
      {"ProtocolFeaturesSupported",
       {{"ExcerptQuery", false},
        {"ExpandQuery",
         {{"ExpandAll", false},
          {"Levels", false},
          {"Links", false},
          {"MaxLevels", 1},
          {"NoLinks", false}}},
        {"FilterQuery", false},
        {"MultipleHTTPRequests", false},
        {"OnlyMemberQuery", false},
        {"SelectQuery", false}}},
      {"RedfishVersion", "1.15.0"},
      {"Systems", {{"@odata.id", "/redfish/v1/Systems"}}},
      {"UUID", "32CA8179-927F-4F59-B51B-1363B93629B3"},
  };
  sendDocument(writer, json::Marshal(document).value());
}

}  // namespace vornal::redfishendpoint
