#ifndef VORNAL_CMD_API_STORAGE_MODEL_REDFISH_ETHERNET_INTERFACES_H_
#define VORNAL_CMD_API_STORAGE_MODEL_REDFISH_ETHERNET_INTERFACES_H_

#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"
#include "cmd/api/storage/model/redfish_ethernet_interface.h"

namespace vornal::model {

// The network interfaces a device's agent last reported; the identifier is the device's.
struct RedfishEthernetInterfaces {
  std::string id;
  List<RedfishEthernetInterface> interfaces;  // in the order reported
  Time updated_at;                            // set by the store at each upsert

  static constexpr auto Fields() {
    return FieldList{
        Field(&RedfishEthernetInterfaces::id, "id,omitempty", "_id,omitempty"),
        Field(&RedfishEthernetInterfaces::interfaces, "interfaces,omitempty",
              "interfaces,omitempty"),
        Field(&RedfishEthernetInterfaces::updated_at, "updatedAt", "updatedAt"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_REDFISH_ETHERNET_INTERFACES_H_
