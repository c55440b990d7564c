/*
 * Converts computer system records to and from their protobuf messages, with a FromPB and ToPB
 * pair for each nesting level; the system-level pair calls those for actions and summaries. Only
 * the system level reports errors: reading can meet a malformed reset time or OEM text, and
 * writing can fail to encode the OEM map. The presence of optional values is carried across, so an
 * unset value and an empty one stay apart. The id and updated_at members take no part in either
 * direction.
 */
#include "cmd/api/storage/model/redfish_computer_system_pb.h"

#include "cmd/api/storage/model/pb_common.h"
#include "pkg/log/log.h"

namespace vornal::model {
namespace {

// An unset field gives nullopt, which clears any earlier value when assigned; a field set to ""
// gives an optional holding an empty string. The value alone could not tell the two apart, since
// protobuf returns the default for an unset field.
std::optional<std::string> OptionalText(bool has, const std::string& value) {
  if (!has) return std::nullopt;
  return value;
}

}  // namespace

void FromPB(const redfish::v1::Action& message, RedfishComputerSystemAction& action) {
  action.name = message.name();
  action.allowable_values = ListFromPB(message.allowable_values());
}

redfish::v1::Action ToPB(const RedfishComputerSystemAction& action) {
  redfish::v1::Action message;
  message.set_name(action.name);
  message.mutable_allowable_values()->Add(action.allowable_values.begin(),
                                          action.allowable_values.end());
  return message;
}

// Sets only the sizes present in the message and clears none, so the caller passes a freshly made
// summary; in a reused one an old size would survive.
void FromPB(const redfish::v1::MemorySummary& message, RedfishMemorySummary& summary) {
  if (message.has_total_system_memory_gib()) {
    summary.total_system_memory_gib = message.total_system_memory_gib();
  }
  if (message.has_total_system_persistent_memory_gib()) {
    summary.total_system_persistent_memory_gib = message.total_system_persistent_memory_gib();
  }
}

redfish::v1::MemorySummary ToPB(const RedfishMemorySummary& summary) {
  redfish::v1::MemorySummary message;
  // This tests presence, not the number: a size of 0 is still set in the message.
  if (summary.total_system_memory_gib) {
    message.set_total_system_memory_gib(*summary.total_system_memory_gib);
  }
  if (summary.total_system_persistent_memory_gib) {
    message.set_total_system_persistent_memory_gib(*summary.total_system_persistent_memory_gib);
  }
  return message;
}

void FromPB(const redfish::v1::ProcessorSummary& message, RedfishProcessorSummary& summary) {
  if (message.has_core_count()) summary.core_count = message.core_count();
  if (message.has_count()) summary.count = message.count();
  if (message.has_logical_processor_count()) {
    summary.logical_processor_count = message.logical_processor_count();
  }
}

redfish::v1::ProcessorSummary ToPB(const RedfishProcessorSummary& summary) {
  redfish::v1::ProcessorSummary message;
  if (summary.core_count) message.set_core_count(*summary.core_count);
  if (summary.count) message.set_count(*summary.count);
  if (summary.logical_processor_count) {
    message.set_logical_processor_count(*summary.logical_processor_count);
  }
  return message;
}

// A null message is accepted and changes nothing. On an error, the fields assigned before it keep
// their new values, so the system is then only partly updated.
absl::Status FromPB(const redfish::v1::ComputerSystem* message, RedfishComputerSystem& system) {
  if (message == nullptr) return absl::OkStatus();
  const redfish::v1::ComputerSystem& m = *message;
  system.bios_version = OptionalText(m.has_bios_version(), m.bios_version());
  system.host_name = OptionalText(m.has_host_name(), m.host_name());
  system.manufacturer = OptionalText(m.has_manufacturer(), m.manufacturer());
  system.model = OptionalText(m.has_model(), m.model());
  system.part_number = OptionalText(m.has_part_number(), m.part_number());
  system.serial_number = OptionalText(m.has_serial_number(), m.serial_number());
  system.sku = OptionalText(m.has_sku(), m.sku());
  system.sub_model = OptionalText(m.has_sub_model(), m.sub_model());
  system.uuid = OptionalText(m.has_uuid(), m.uuid());
  if (m.actions_size() > 0) {
    // Built as a separate list and moved in whole, so that reported actions replace the earlier
    // ones instead of being appended to them.
    List<RedfishComputerSystemAction> actions;
    for (const redfish::v1::Action& action : m.actions()) FromPB(action, actions.emplace_back());
    system.actions = std::move(actions);
  }
  if (m.has_last_reset_time()) {
    absl::StatusOr<Time> time = Time::ParseRFC3339(m.last_reset_time());
    if (!time.ok()) return time.status();
    system.last_reset_time = *time;
  } else {
    system.last_reset_time.reset();
  }
  // The reset covers a message without a summary, and emplace supplies the empty one that FromPB
  // expects. A summary sent with no sizes is therefore present but empty, not absent.
  system.memory_summary.reset();
  if (m.has_memory_summary()) FromPB(m.memory_summary(), system.memory_summary.emplace());
  system.processor_summary.reset();
  if (m.has_processor_summary()) FromPB(m.processor_summary(), system.processor_summary.emplace());
  if (!m.oem_json().empty()) {
    if (absl::Status status = FreeFormMapFromJson(m.oem_json(), system.oem); !status.ok()) {
      log::Error("Failed parsing OEM data", {{"error", status}});
      return status;
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<redfish::v1::ComputerSystem> ToPB(const RedfishComputerSystem& system) {
  redfish::v1::ComputerSystem message;
  if (system.bios_version) message.set_bios_version(*system.bios_version);
  if (system.host_name) message.set_host_name(*system.host_name);
  if (system.last_reset_time) message.set_last_reset_time(system.last_reset_time->FormatRFC3339());
  if (system.manufacturer) message.set_manufacturer(*system.manufacturer);
  if (system.model) message.set_model(*system.model);
  if (system.part_number) message.set_part_number(*system.part_number);
  if (system.serial_number) message.set_serial_number(*system.serial_number);
  if (system.sku) message.set_sku(*system.sku);
  if (system.sub_model) message.set_sub_model(*system.sub_model);
  if (system.uuid) message.set_uuid(*system.uuid);
  // An empty map leaves oem_json empty, which FromPB takes as no OEM data and does not try to
  // parse.
  if (!system.oem.empty()) {
    absl::StatusOr<std::string> oem = FreeFormMapToJson(system.oem);
    if (!oem.ok()) return oem.status();
    message.set_oem_json(*std::move(oem));
  }
  // Calling mutable_memory_summary marks the field as set, so it must run only for a present
  // summary; one without sizes still arrives as present.
  if (system.memory_summary) *message.mutable_memory_summary() = ToPB(*system.memory_summary);
  if (system.processor_summary) {
    *message.mutable_processor_summary() = ToPB(*system.processor_summary);
  }
  // Each action is appended in turn, so the message keeps the record's order.
  for (const RedfishComputerSystemAction& action : system.actions) {
    *message.add_actions() = ToPB(action);
  }
  return message;
}

}  // namespace vornal::model
