/*
 * Answers the top Redfish path with a one-member document that maps the version "v1" to its
 * service root path.
 */
#include "cmd/api/redfishendpoint/redfish_endpoint.h"
#include "pkg/json/writer.h"

namespace vornal::redfishendpoint {

void RedfishEndpoint::getRoot(http::Request&, http::ResponseWriter& writer) const {
  logger_.Trace("getRoot()");
  SortedObject document;
  document.SetString("v1", "/redfish/v1");
  sendDocument(writer, document.Text());
}

}  // namespace vornal::redfishendpoint
