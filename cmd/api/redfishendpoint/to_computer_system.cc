/*
 * Encodes one computer system record as a Redfish document. Scalar fields go straight into the
 * outer SortedObject, while actions, links and summaries are built as inner objects and added as
 * raw JSON text. Unset fields are left out, except "Name". OEM data that does not read as an
 * object fails the whole document.
 */
#include <string>

#include "cmd/api/redfishendpoint/oem_data.h"
#include "cmd/api/redfishendpoint/redfish_endpoint.h"
#include "pkg/json/writer.h"

namespace vornal::redfishendpoint {

absl::StatusOr<std::string> RedfishEndpoint::toComputerSystem(
    const user::v1::RedfishFindSystemsResponse::ComputerSystem& system) const {
  // Shared by the document's own link and the action targets, so both name the same system.
  const std::string path = "/redfish/v1/Systems/" + system.id();
  SortedObject document;
  document.SetString("@odata.id", path);
  document.SetString("@odata.type", "#ComputerSystem.v1_14_0.ComputerSystem");
  document.SetString("Id", system.id());
  if (system.has_name()) {
    document.SetString("Name", system.name());
  } else {
    // An unset name is written as null, so the member is there in either case.
    document.SetRaw("Name", "null");
  }
  const auto set_string = [&document](const char* name, bool has, const std::string& value) {
    if (has) document.SetString(name, value);
  };
  set_string("AssetTag", system.has_asset_tag(), system.asset_tag());
  set_string("BIOSVersion", system.has_bios_version(), system.bios_version());
  set_string("Description", system.has_description(), system.description());
  set_string("HostName", system.has_host_name(), system.host_name());
  set_string("Manufacturer", system.has_manufacturer(), system.manufacturer());
  set_string("Model", system.has_model(), system.model());
  set_string("PartNumber", system.has_part_number(), system.part_number());
  set_string("SKU", system.has_sku(), system.sku());
  set_string("SerialNumber", system.has_serial_number(), system.serial_number());
  set_string("SubModel", system.has_sub_model(), system.sub_model());
  set_string("UUID", system.has_uuid(), system.uuid());

  // The answer cannot tell an empty action list from none, so "Actions" appears when the
  // record lists any action (one with an empty name is left out; a later action of the same
  // name replaces an earlier one).
  if (system.actions_size() > 0) {
    SortedObject actions;
    for (const auto& action : system.actions()) {
      // This check also protects the substr(1) below, which throws on an empty string.
      if (action.name().empty()) continue;
      SortedObject value;
      // Drops the first character of the name for the target but keeps it in the member name. For
      // system "42", "#ComputerSystem.Reset" gives
      // "/redfish/v1/Systems/42/Actions/ComputerSystem.Reset", which is the route registered for
      // the reset handler.
      value.SetString("target", path + "/Actions/" + action.name().substr(1));
      // Without allowable values the annotation is left out instead of being sent as an empty
      // array.
      if (!action.allowable_values().empty()) {
        std::string values = "[";
        for (const std::string& allowed : action.allowable_values()) {
          if (values.size() > 1) values += ',';
          json::AppendQuoted(values, allowed);
        }
        values += ']';
        value.SetRaw("ResetType@Redfish.AllowableValues", std::move(values));
      }
      actions.SetRaw(action.name(), value.Text());
    }
    // If each listed action has an empty name, this writes "Actions":{}.
    document.SetRaw("Actions", actions.Text());
  }
  if (system.has_chassis_id()) {
    SortedObject chassis;
    chassis.SetString("@odata.id", "/redfish/v1/Chassis/" + system.chassis_id());
    // Only the outer braces are written by hand; the identifier has been escaped by SetString.
    // Chassis "c1" gives {"Chassis":[{"@odata.id":"/redfish/v1/Chassis/c1"}]}.
    document.SetRaw("Links", "{\"Chassis\":[" + chassis.Text() + "]}");
  }
  // The presence of the summary and of its fields is checked separately, so a summary with no
  // field set is written as {}.
  if (system.has_memory_summary()) {
    const auto& memory = system.memory_summary();
    SortedObject summary;
    if (memory.has_total_system_memory_gib()) {
      summary.SetRaw("total_system_memory_gib", std::to_string(memory.total_system_memory_gib()));
    }
    if (memory.has_total_system_persistent_memory_gib()) {
      summary.SetRaw("total_system_persistent_memory_gib",
                     std::to_string(memory.total_system_persistent_memory_gib()));
    }
    document.SetRaw("MemorySummary", summary.Text());
  }
  if (system.has_processor_summary()) {
    const auto& processors = system.processor_summary();
    SortedObject summary;
    if (processors.has_core_count()) {
      summary.SetRaw("core_count", std::to_string(processors.core_count()));
    }
    if (processors.has_count()) summary.SetRaw("count", std::to_string(processors.count()));
    if (processors.has_logical_processor_count()) {
      summary.SetRaw("logical_processor_count",
                     std::to_string(processors.logical_processor_count()));
    }
    document.SetRaw("ProcessorSummary", summary.Text());
  }
  if (system.has_oem_json()) {
    // The text is parsed and encoded again rather than copied, since invalid stored text would
    // spoil the whole document.
    absl::StatusOr<std::string> oem = OemObjectText(system.oem_json());
    if (!oem.ok()) {
      logger_.Error("Failed parsing OEM data", {{"error", oem.status()}});
      return oem.status();
    }
    document.SetRaw("Oem", *std::move(oem));
  }
  return document.Text();
}

}  // namespace vornal::redfishendpoint
