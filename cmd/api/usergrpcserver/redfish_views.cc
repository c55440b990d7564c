// The Redfish views of chassis and systems: stored records in Redfish terms, systems completed
// from their agents' last computer-system reports.

#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/device_filter.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/projection.h"
#include "cmd/api/storage/dao/redfish_computer_systems_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/field.h"
#include "cmd/api/storage/model/pb_common.h"
#include "cmd/api/storage/model/redfish_computer_system.h"
#include "cmd/api/usergrpcserver/device_access.h"
#include "cmd/api/usergrpcserver/redfish_field_name.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/chassislocator/lookup_memo.h"
#include "internal/generated/stored_enum_name.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

using RedfishChassis = user::v1::RedfishFindChassesResponse::Chassis;
using RedfishSystem = user::v1::RedfishFindSystemsResponse::ComputerSystem;

// What both listings ask of their store: the filter's conditions and the projection.
struct RedfishListing {
  // ListingOfRequest fills at most one of id, name, asset_tag and fields, since the request's
  // filter is a oneof. With none of them filled the listing is not narrowed by the request.
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> asset_tag;
  dao::FieldMap fields;
  // Maps a document key to 1 for each field to be read; left empty when the request has no
  // projection entries.
  dao::Projection projection;
};

// The two requests have the same fields under different message types. A filter key is an
// equality on the document key it converts to, whether or not any record has that field (then
// nothing matches); the conversion alone keeps operators and nested paths out.
template <typename Request>
absl::StatusOr<RedfishListing> ListingOfRequest(const Request& request) {
  // Each key that is used, in the filter or the projection, goes through RedfishFieldName. The
  // first one that converts to nothing ends the request with InvalidArgument, before the store is
  // asked.
  RedfishListing listing;
  switch (request.filter_type_case()) {
    case Request::kFilterTypeId:
      listing.id = request.filter_type_id();
      break;
    case Request::kFilterTypeName:
      listing.name = request.filter_type_name();
      break;
    case Request::kFilterTypeAssetTag:
      listing.asset_tag = request.filter_type_asset_tag();
      break;
    case Request::kFilterTypeFields: {
      // Written kind by kind, so that on one converted key texts beat integers, integers beat
      // floats and floats beat booleans.
      const user::v1::FilterFields& fields = request.filter_type_fields();
      // For example, bools {"asset_tag": true} and strings {"AssetTag": "A7"} both convert to
      // assetTag. The boolean is written first and the text replaces it, so the condition left is
      // assetTag equal to "A7".
      for (const auto& [key, value] : fields.bools()) {
        ASSIGN_OR_RETURN(const std::string name, RedfishFieldName(key));
        listing.fields[name] = value;
      }
      for (const auto& [key, value] : fields.floats()) {
        ASSIGN_OR_RETURN(const std::string name, RedfishFieldName(key));
        listing.fields[name] = value;
      }
      for (const auto& [key, value] : fields.ints()) {
        ASSIGN_OR_RETURN(const std::string name, RedfishFieldName(key));
        // The cast names the integer type that the condition takes, so it does not hang on the
        // type the request uses.
        listing.fields[name] = static_cast<std::int64_t>(value);
      }
      for (const auto& [key, value] : fields.strings()) {
        ASSIGN_OR_RETURN(const std::string name, RedfishFieldName(key));
        listing.fields[name] = value;
      }
      break;
    }
    default:  // all, or no choice: every live record
      break;
  }
  // Without a projection the owner keys must not be added either: a list holding nothing else
  // would ask for those three fields alone.
  if (!request.projection().empty()) {
    // An entry set to false is skipped before its key is converted, so it neither excludes a field
    // nor fails the request. {"asset_tag": true, "name": false} gives assetTag, ownerGroup,
    // ownerTeam and ownerUser.
    for (const auto& [key, wanted] : request.projection()) {
      if (!wanted) continue;
      ASSIGN_OR_RETURN(const std::string name, RedfishFieldName(key));
      listing.projection[name] = 1;
    }
    // The access checks need the owners of every answered record.
    for (const char* owner : {"ownerGroup", "ownerTeam", "ownerUser"}) {
      listing.projection[owner] = 1;
    }
  }
  return listing;
}

// Carries the conditions over to the filter type of either store, which share these member names.
// The projection is not part of the filter and is passed beside it; the readers of a DeviceFilter
// are added by RedfishFindSystems.
template <typename Filter>
Filter FilterOfListing(const RedfishListing& listing) {
  Filter filter;
  filter.id = listing.id;
  filter.name = listing.name;
  filter.asset_tag = listing.asset_tag;
  filter.fields = listing.fields;
  return filter;
}

// The compact JSON text of an OEM object; the encoder's failure reaches the caller as Unknown
// with its text, after the log line.
absl::StatusOr<std::string> OemJson(const log::Logger& logger, const model::FreeFormMap& oem) {
  absl::StatusOr<std::string> text = model::FreeFormMapToJson(oem);
  if (!text.ok()) {
    logger.Error("Failed marshalling OEM json", {{"error", text.status()}});
    return absl::UnknownError(text.status().message());
  }
  return text;
}

// Takes the accessor as a member pointer so that one test serves all the text fields. Calling a
// mutable accessor is enough to mark an optional protobuf field as present, so it must not be
// called for an empty value.
void SetWhenNotEmpty(const std::string& value, std::string* (RedfishChassis::*mutable_field)(),
                     RedfishChassis& message) {
  if (!value.empty()) *(message.*mutable_field)() = value;
}

// Copies a stored chassis into the response message and leaves unset what the record lacks. A text
// lacks a value when it is empty, a number or flag when its optional is, so a stored 0 or false is
// still sent. The id, type, device ids and tainted flag are written in any case. Encoding the OEM
// data is the one step that can fail.
absl::StatusOr<RedfishChassis> ChassisInRedfishTerms(const log::Logger& logger,
                                                     const model::Chassis& chassis) {
  RedfishChassis m;
  m.set_id(chassis.id);
  SetWhenNotEmpty(chassis.name, &RedfishChassis::mutable_name, m);
  SetWhenNotEmpty(chassis.description, &RedfishChassis::mutable_description, m);
  SetWhenNotEmpty(chassis.asset_tag, &RedfishChassis::mutable_asset_tag, m);
  // An empty or unknown type names no member: the enumeration's first, CT_Blade.
  m.set_chassis_type(generated::EnumFromStoredName<redfish::v1::ChassisType>(chassis.type));
  if (chassis.depth_mm.has_value()) m.set_depth_mm(*chassis.depth_mm);
  m.mutable_device_ids()->Assign(chassis.device_ids.begin(), chassis.device_ids.end());
  // Guarded, unlike the type above: converting an empty name would give the enumeration's first
  // member, a class that the record never named.
  if (!chassis.environmental_class.empty()) {
    m.set_environmental_class(generated::EnumFromStoredName<redfish::v1::EnvironmentalClass>(
        chassis.environmental_class));
  }
  SetWhenNotEmpty(chassis.facility_id, &RedfishChassis::mutable_facility_id, m);
  if (chassis.height_mm.has_value()) m.set_height_mm(*chassis.height_mm);
  if (chassis.hot_pluggable.has_value()) m.set_hot_pluggable(*chassis.hot_pluggable);
  SetWhenNotEmpty(chassis.manufacturer, &RedfishChassis::mutable_manufacturer, m);
  if (chassis.min_power_watts.has_value()) m.set_min_power_watts(*chassis.min_power_watts);
  SetWhenNotEmpty(chassis.model, &RedfishChassis::mutable_model, m);
  SetWhenNotEmpty(chassis.parent_chassis_id, &RedfishChassis::mutable_parent_chassis_id, m);
  SetWhenNotEmpty(chassis.part_number, &RedfishChassis::mutable_part_number, m);
  if (chassis.replaceable.has_value()) m.set_replaceable(*chassis.replaceable);
  SetWhenNotEmpty(chassis.serial_number, &RedfishChassis::mutable_serial_number, m);
  SetWhenNotEmpty(chassis.sku, &RedfishChassis::mutable_sku, m);
  m.set_tainted(chassis.tainted);
  if (!chassis.thermal_direction.empty()) {
    m.set_thermal_direction(
        generated::EnumFromStoredName<redfish::v1::ThermalDirection>(chassis.thermal_direction));
  }
  if (chassis.thermal_managed_by_parent.has_value()) {
    m.set_thermal_managed_by_parent(*chassis.thermal_managed_by_parent);
  }
  SetWhenNotEmpty(chassis.uuid, &RedfishChassis::mutable_uuid, m);
  SetWhenNotEmpty(chassis.version, &RedfishChassis::mutable_version, m);
  if (chassis.weight_kg.has_value()) m.set_weight_kg(*chassis.weight_kg);
  if (chassis.width_mm.has_value()) m.set_width_mm(*chassis.width_mm);
  // Absent OEM data leaves the field unset. Data that cannot be encoded fails this chassis and,
  // through RedfishFindChasses, the whole listing.
  if (!chassis.oem.IsAbsent()) {
    ASSIGN_OR_RETURN(*m.mutable_oem_json(), OemJson(logger, chassis.oem));
  }
  return m;
}

// The device's own value when it has one, else the report's.
void SetPreferring(const std::string& own, const std::optional<std::string>* reported,
                   std::string* (RedfishSystem::*mutable_field)(), RedfishSystem& message) {
  // A null pointer means that there is no report, an empty optional that the report lacks this
  // value; both leave the field unset. A reported empty text is still copied, because only
  // has_value() is asked of it.
  if (!own.empty()) {
    *(message.*mutable_field)() = own;
  } else if (reported != nullptr && reported->has_value()) {
    *(message.*mutable_field)() = **reported;
  }
}

// For values that only a report carries. Presence decides, not content, so a reported empty text
// is set where SetWhenNotEmpty would leave the field out.
void SetReported(const std::optional<std::string>& reported,
                 std::string* (RedfishSystem::*mutable_field)(), RedfishSystem& message) {
  if (reported.has_value()) *(message.*mutable_field)() = *reported;
}

// The device column of the systems table; `report`, when found, fills what the device leaves
// empty and what only reports carry.
absl::StatusOr<RedfishSystem> SystemInRedfishTerms(const log::Logger& logger,
                                                   const model::Device& device,
                                                   const model::RedfishComputerSystem* report) {
  RedfishSystem m;
  m.set_id(device.id);
  // Name, description, asset tag and chassis come from the device alone: where one is empty, its
  // field stays unset even if a report was found.
  if (!device.name.empty()) m.set_name(device.name);
  if (!device.description.empty()) m.set_description(device.description);
  if (!device.asset_tag.empty()) m.set_asset_tag(device.asset_tag);
  if (!device.chassis_id.empty()) m.set_chassis_id(device.chassis_id);
  // The address of the report's member may be formed only when there is a report, hence the test
  // in each call. A device host name "n1" beside a reported "n2" gives "n1"; with the device's
  // name empty it gives "n2".
  SetPreferring(device.last_hostname, report ? &report->host_name : nullptr,
                &RedfishSystem::mutable_host_name, m);
  SetPreferring(device.manufacturer, report ? &report->manufacturer : nullptr,
                &RedfishSystem::mutable_manufacturer, m);
  SetPreferring(device.model, report ? &report->model : nullptr, &RedfishSystem::mutable_model, m);
  SetPreferring(device.uuid, report ? &report->uuid : nullptr, &RedfishSystem::mutable_uuid, m);
  // Everything below dereferences the report without another test.
  if (report == nullptr) return m;

  // The device's own serial number and OEM data are not the system's: only the report's are.
  SetReported(report->bios_version, &RedfishSystem::mutable_bios_version, m);
  SetReported(report->part_number, &RedfishSystem::mutable_part_number, m);
  SetReported(report->serial_number, &RedfishSystem::mutable_serial_number, m);
  SetReported(report->sku, &RedfishSystem::mutable_sku, m);
  SetReported(report->sub_model, &RedfishSystem::mutable_sub_model, m);
  if (report->last_reset_time.has_value()) {
    m.set_last_reset_time(report->last_reset_time->FormatRFC3339());
  }
  // A failed encoding ends the whole listing, whereas a failed lookup of the report is only logged
  // by RedfishFindSystems.
  if (!report->oem.IsAbsent()) {
    ASSIGN_OR_RETURN(*m.mutable_oem_json(), OemJson(logger, report->oem));
  }
  if (report->memory_summary.has_value()) {
    // The mutable accessor creates the sub-message at once, so a stored summary without numbers is
    // sent as a present but empty one, and a report without a summary sends none.
    redfish::v1::MemorySummary& memory = *m.mutable_memory_summary();
    if (report->memory_summary->total_system_memory_gib.has_value()) {
      memory.set_total_system_memory_gib(*report->memory_summary->total_system_memory_gib);
    }
    if (report->memory_summary->total_system_persistent_memory_gib.has_value()) {
      memory.set_total_system_persistent_memory_gib(
          *report->memory_summary->total_system_persistent_memory_gib);
    }
  }
  if (report->processor_summary.has_value()) {
    // The presence of the summary and of each count is carried over separately: a summary with a
    // count of 2 and no core count sends 2 and leaves core_count unset.
    redfish::v1::ProcessorSummary& processors = *m.mutable_processor_summary();
    const model::RedfishProcessorSummary& summary = *report->processor_summary;
    if (summary.core_count.has_value()) processors.set_core_count(*summary.core_count);
    if (summary.count.has_value()) processors.set_count(*summary.count);
    if (summary.logical_processor_count.has_value()) {
      processors.set_logical_processor_count(*summary.logical_processor_count);
    }
  }
  // Actions and their allowable values keep the order of the report.
  for (const model::RedfishComputerSystemAction& action : report->actions) {
    redfish::v1::Action& out = *m.add_actions();
    out.set_name(action.name);
    out.mutable_allowable_values()->Assign(action.allowable_values.begin(),
                                           action.allowable_values.end());
  }
  return m;
}

}  // namespace

// Turns the request into a filter and projection, reads the matching chasses, keeps those the
// caller may read and only then converts them. The store query is not narrowed by caller, so
// canReadChassis is what keeps other owners' records out of the response.
absl::StatusOr<user::v1::RedfishFindChassesResponse> UserGrpcServer::RedfishFindChasses(
    grpc::CallContext& ctx, const user::v1::RedfishFindChassesRequest& request) {
  LogEntry(logger_, "RedfishFindChasses", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(const RedfishListing listing, ListingOfRequest(request));
  absl::StatusOr<std::vector<model::Chassis>> chasses =
      c_.chasses_dao.FindAllWhere(FilterOfListing<dao::ChassisFilter>(listing), listing.projection);
  if (!chasses.ok()) return InternalAnswer(logger_, "Failed looking up chasses", chasses.status());

  // One memo per request, handed to each access check of the loop below.
  chassislocator::LookupMemo memo = NewMemo();
  // Points into the vector held by chasses, which must therefore stay unchanged until the response
  // is built.
  std::vector<const model::Chassis*> kept;
  for (const model::Chassis& chassis : *chasses) {
    absl::StatusOr<bool> readable = canReadChassis(caller, chassis, memo);
    // A check that fails is not taken as a refusal: it ends the call, so the caller never gets a
    // list that is silently short.
    if (!readable.ok()) return InternalAnswer(logger_, "Failed checking access", readable.status());
    if (*readable) kept.push_back(&chassis);
  }

  user::v1::RedfishFindChassesResponse response;
  // Only kept records are converted, so a chassis that the caller may not read cannot fail the
  // call through its OEM data.
  for (const model::Chassis* chassis : kept) {
    ASSIGN_OR_RETURN(*response.add_chasses(), ChassisInRedfishTerms(logger_, *chassis));
  }
  return response;
}

// Follows the same path as RedfishFindChasses with two additions: the query is narrowed beforehand
// to owners that matter to the caller, and each kept device is completed from its report, looked
// up under the device's own id.
absl::StatusOr<user::v1::RedfishFindSystemsResponse> UserGrpcServer::RedfishFindSystems(
    grpc::CallContext& ctx, const user::v1::RedfishFindSystemsRequest& request) {
  LogEntry(logger_, "RedfishFindSystems", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(const RedfishListing listing, ListingOfRequest(request));
  // Not const, since the readers are still to be added.
  dao::DeviceFilter filter = FilterOfListing<dao::DeviceFilter>(listing);
  // Only the devices of owners that can grant the caller access are read; each is still checked.
  absl::StatusOr<dao::DeviceReaders> readers = DeviceReadersOf(c_.groups_dao, c_.teams_dao, caller);
  // The query is not sent without its readers: a failure here ends the call before any device is
  // read.
  if (!readers.ok()) return InternalAnswer(logger_, "Failed checking access", readers.status());
  filter.readers = *std::move(readers);
  absl::StatusOr<std::vector<model::Device>> devices =
      c_.devices_dao.FindAllWhere(filter, listing.projection);
  if (!devices.ok()) return InternalAnswer(logger_, "Failed looking up devices", devices.status());

  chassislocator::LookupMemo memo = NewMemo();
  // Points into the vector held by devices, which must not change before the last system is
  // converted.
  std::vector<const model::Device*> kept;
  for (const model::Device& device : *devices) {
    // This check reads the owner keys, which is why ListingOfRequest adds them to a projection
    // that did not name them.
    absl::StatusOr<bool> readable = canReadDevice(caller, device, memo);
    if (!readable.ok()) return InternalAnswer(logger_, "Failed checking access", readable.status());
    if (*readable) kept.push_back(&device);
  }

  user::v1::RedfishFindSystemsResponse response;
  for (const model::Device* device : kept) {
    // One lookup for each kept device, after the access check, so no report is fetched for a
    // system that will not be shown.
    absl::StatusOr<model::RedfishComputerSystem> report =
        c_.redfish_computer_systems_dao.FindByID(device->id);
    // A missing report passes without a log line and any other failure is logged; both lead to a
    // null report below.
    if (!report.ok() && !dao::IsErrNotFound(report.status())) {
      // The system is still listed, with what its device record tells.
      logger_.Error("Failed looking up redfish computer system", {{"error", report.status()}});
    }
    // The pointer is good for this call only, as report ends with the iteration;
    // SystemInRedfishTerms copies what it takes from it.
    ASSIGN_OR_RETURN(*response.add_computer_systems(),
                     SystemInRedfishTerms(logger_, *device, report.ok() ? &*report : nullptr));
  }
  return response;
}

}  // namespace vornal::usergrpcserver
