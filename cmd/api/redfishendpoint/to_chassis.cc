/*
 * Encodes one chassis record as a Redfish document, and supplies the OEM and float encoders
 * declared in oem_data.h. Fields are put into a SortedObject, so the order of the calls does not
 * affect the output. Optional fields are left out when unset, except "Name". A size or OEM text
 * that cannot be encoded fails the whole document, so no partial one is returned.
 */
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/redfishendpoint/oem_data.h"
#include "cmd/api/redfishendpoint/redfish_endpoint.h"
#include "pkg/json/reader.h"
#include "pkg/json/writer.h"
#include "vornal/redfish/v1/enums.pb.h"

namespace vornal::redfishendpoint {
namespace {

// An enum member's name without its stored prefix ("CT_RackMount" is "RackMount").
std::string WithoutPrefix(const std::string& name, std::string_view prefix) {
  // A name without the prefix comes back unchanged, and so does the empty name that protobuf gives
  // for a number the enum does not define.
  return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
}

}  // namespace

// Parsing and writing again makes the text compact and proves it is valid before it goes into a
// document through SetRaw. A stored "[1]" parses but is refused, because it is an array.
absl::StatusOr<std::string> OemObjectText(std::string_view stored) {
  absl::StatusOr<nlohmann::json> oem = json::ParseStored(stored);
  if (!oem.ok()) return oem.status();
  if (!oem->is_object()) {
    return absl::InvalidArgumentError(
        absl::StrCat("json: cannot unmarshal ", json::KindName(*oem), " into an object"));
  }
  return json::Marshal(*oem);
}

absl::StatusOr<std::string> FloatText(float value) { return json::FormatNumber(value); }

absl::StatusOr<std::string> RedfishEndpoint::toChassis(
    const user::v1::RedfishFindChassesResponse::Chassis& chassis) const {
  SortedObject document;
  document.SetString("@odata.id", "/redfish/v1/Chassis/" + chassis.id());
  document.SetString("@odata.type", "#Chassis.v1_21_0.Chassis");
  document.SetString("Id", chassis.id());
  document.SetString("ChassisType",
                     WithoutPrefix(redfish::v1::ChassisType_Name(chassis.chassis_type()), "CT_"));
  // "Name" is always present, as null when the record has none; the other optional fields are
  // omitted.
  if (chassis.has_name()) {
    document.SetString("Name", chassis.name());
  } else {
    document.SetRaw("Name", "null");
  }
  // Presence decides, not content: a field set to an empty string is still written as "".
  const auto set_string = [&document](const char* name, bool has, const std::string& value) {
    if (has) document.SetString(name, value);
  };
  set_string("AssetTag", chassis.has_asset_tag(), chassis.asset_tag());
  set_string("Description", chassis.has_description(), chassis.description());
  set_string("Manufacturer", chassis.has_manufacturer(), chassis.manufacturer());
  set_string("Model", chassis.has_model(), chassis.model());
  set_string("PartNumber", chassis.has_part_number(), chassis.part_number());
  set_string("SKU", chassis.has_sku(), chassis.sku());
  set_string("SerialNumber", chassis.has_serial_number(), chassis.serial_number());
  set_string("UUID", chassis.has_uuid(), chassis.uuid());
  set_string("Version", chassis.has_version(), chassis.version());
  if (chassis.has_environmental_class()) {
    document.SetString(
        "EnvironmentalClass",
        WithoutPrefix(redfish::v1::EnvironmentalClass_Name(chassis.environmental_class()), "EC_"));
  }
  if (chassis.has_thermal_direction()) {
    document.SetString(
        "ThermalDirection",
        WithoutPrefix(redfish::v1::ThermalDirection_Name(chassis.thermal_direction()), "TD_"));
  }
  // A stored false is written as false, while an unset flag leaves no member, so clients can tell
  // the two apart.
  if (chassis.has_hot_pluggable()) {
    document.SetRaw("HotPluggable", chassis.hot_pluggable() ? "true" : "false");
  }
  if (chassis.has_thermal_managed_by_parent()) {
    document.SetRaw("ThermalManagedByParent",
                    chassis.thermal_managed_by_parent() ? "true" : "false");
  }
  // Pairs each size with its presence flag so that one loop covers them: a size set to 0 is
  // written, an unset one is skipped.
  const struct {
    const char* name;
    bool has;
    float value;
  } sizes[] = {
      {"DepthMM", chassis.has_depth_mm(), chassis.depth_mm()},
      {"HeightMM", chassis.has_height_mm(), chassis.height_mm()},
      {"MinPowerWatts", chassis.has_min_power_watts(), chassis.min_power_watts()},
      {"WeightKG", chassis.has_weight_kg(), chassis.weight_kg()},
      {"WidthMM", chassis.has_width_mm(), chassis.width_mm()},
  };
  for (const auto& size : sizes) {
    if (!size.has) continue;
    absl::StatusOr<std::string> text = FloatText(size.value);
    if (!text.ok()) {
      logger_.Error("Error encoding response", {{"error", text.status()}});
      // The error is logged here, so the caller only has to answer with it.
      return text.status();
    }
    document.SetRaw(size.name, *std::move(text));
  }
  if (chassis.has_oem_json()) {
    absl::StatusOr<std::string> oem = OemObjectText(chassis.oem_json());
    if (!oem.ok()) {
      logger_.Error("Failed parsing OEM data", {{"error", oem.status()}});
      return oem.status();
    }
    document.SetRaw("Oem", *std::move(oem));
  }
  return document.Text();
}

}  // namespace vornal::redfishendpoint
