/*
 * Describes a computer system as reported through Redfish, with the tables that give the records
 * their JSON and MongoDB forms. Each Fields() ties a member to its JSON tag and then its MongoDB
 * tag; the JSON code walks that table, so a member missing from it is neither written nor read.
 * The order of the entries is also the order of the members in the JSON text. The system record
 * nests the action and summary records, whose own tables are used in turn.
 */
#ifndef VORNAL_CMD_API_STORAGE_MODEL_REDFISH_COMPUTER_SYSTEM_H_
#define VORNAL_CMD_API_STORAGE_MODEL_REDFISH_COMPUTER_SYSTEM_H_

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// A Redfish action the system offers.
struct RedfishComputerSystemAction {
  List<std::string> allowable_values;
  std::string name;  // the action's Redfish name

  static constexpr auto Fields() {
    // The name has no omitempty, so an action without one is still written with an empty name; an
    // empty list of allowable values is left out.
    return FieldList{
        Field(&RedfishComputerSystemAction::allowable_values, "allowableValues,omitempty",
              "allowableValues,omitempty"),
        Field(&RedfishComputerSystemAction::name, "name", "name"),
    };
  }
};

// Both sizes are optional, so that a size nobody reported stays distinct from a reported 0.
struct RedfishMemorySummary {
  // From JSON, whole numbers from 0 to 4294967295 are accepted; 4294967296, -1 and 1.5 are type
  // errors.
  std::optional<uint32_t> total_system_memory_gib;
  std::optional<uint32_t> total_system_persistent_memory_gib;

  static constexpr auto Fields() {
    return FieldList{
        Field(&RedfishMemorySummary::total_system_memory_gib, "totalSystemMemoryGib,omitempty",
              "totalSystemMemoryGib,omitempty"),
        Field(&RedfishMemorySummary::total_system_persistent_memory_gib,
              "totalSystemPersistentMemoryGib,omitempty",
              "totalSystemPersistentMemoryGib,omitempty"),
    };
  }
};

// The counts are independent: one may be absent while the others are set.
struct RedfishProcessorSummary {
  std::optional<uint32_t> core_count;
  std::optional<uint32_t> count;
  std::optional<uint32_t> logical_processor_count;

  static constexpr auto Fields() {
    return FieldList{
        Field(&RedfishProcessorSummary::core_count, "coreCount,omitempty", "coreCount,omitempty"),
        Field(&RedfishProcessorSummary::count, "count,omitempty", "count,omitempty"),
        Field(&RedfishProcessorSummary::logical_processor_count, "logicalProcessorCount,omitempty",
              "logicalProcessorCount,omitempty"),
    };
  }
};

// The latest computer system a device's agent reported; its identifier is the device's.
// Optional members are absent unless reported (absent differs from empty).
struct RedfishComputerSystem {
  std::string id;
  List<RedfishComputerSystemAction> actions;  // in the order reported
  std::optional<std::string> bios_version;
  std::optional<std::string> host_name;
  // JSON null makes this absent, whereas null for updated_at, which is not optional, leaves the
  // old time in place.
  std::optional<Time> last_reset_time;
  std::optional<std::string> manufacturer;
  // JSON null removes the summary; an object read over an existing summary changes only the
  // members it names.
  std::optional<RedfishMemorySummary> memory_summary;
  std::optional<std::string> model;
  // Vendor sections under their vendors' keys.
  FreeFormMap oem;
  std::optional<std::string> part_number;
  std::optional<RedfishProcessorSummary> processor_summary;
  std::optional<std::string> serial_number;
  std::optional<std::string> sku;
  std::optional<std::string> sub_model;
  std::optional<std::string> uuid;
  Time updated_at;  // set by the store at each upsert

  // Copies every field but the identifier and the update time.
  void Assign(const RedfishComputerSystem& other);

  static constexpr auto Fields() {
    // The identifier is id in JSON but _id in MongoDB, where it is the document's unique key
    // within its collection. The update time has no omitempty, so it is not left out even when it
    // was never set.
    return FieldList{
        Field(&RedfishComputerSystem::id, "id,omitempty", "_id,omitempty"),
        Field(&RedfishComputerSystem::actions, "actions,omitempty", "actions,omitempty"),
        Field(&RedfishComputerSystem::bios_version, "biosVersion,omitempty",
              "biosVersion,omitempty"),
        Field(&RedfishComputerSystem::host_name, "hostName,omitempty", "hostName,omitempty"),
        Field(&RedfishComputerSystem::last_reset_time, "lastResetTime,omitempty",
              "lastResetTime,omitempty"),
        Field(&RedfishComputerSystem::manufacturer, "manufacturer,omitempty",
              "manufacturer,omitempty"),
        Field(&RedfishComputerSystem::memory_summary, "memorySummary,omitempty",
              "memorySummary,omitempty"),
        Field(&RedfishComputerSystem::model, "model,omitempty", "model,omitempty"),
        Field(&RedfishComputerSystem::oem, "oem,omitempty", "oem,omitempty"),
        Field(&RedfishComputerSystem::part_number, "partNumber,omitempty", "partNumber,omitempty"),
        Field(&RedfishComputerSystem::processor_summary, "processorSummary,omitempty",
              "processorSummary,omitempty"),
        Field(&RedfishComputerSystem::serial_number, "serialNumber,omitempty",
              "serialNumber,omitempty"),
        Field(&RedfishComputerSystem::sku, "sku,omitempty", "sku,omitempty"),
        Field(&RedfishComputerSystem::sub_model, "subModel,omitempty", "subModel,omitempty"),
        Field(&RedfishComputerSystem::uuid, "uuid,omitempty", "uuid,omitempty"),
        Field(&RedfishComputerSystem::updated_at, "updatedAt", "updatedAt"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_REDFISH_COMPUTER_SYSTEM_H_
