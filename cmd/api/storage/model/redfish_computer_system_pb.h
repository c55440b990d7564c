#ifndef VORNAL_CMD_API_STORAGE_MODEL_REDFISH_COMPUTER_SYSTEM_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_REDFISH_COMPUTER_SYSTEM_PB_H_

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/model/redfish_computer_system.h"
#include "vornal/redfish/v1/computer_system.pb.h"

namespace vornal::model {

void FromPB(const redfish::v1::Action& message, RedfishComputerSystemAction& action);
redfish::v1::Action ToPB(const RedfishComputerSystemAction& action);
void FromPB(const redfish::v1::MemorySummary& message, RedfishMemorySummary& summary);
redfish::v1::MemorySummary ToPB(const RedfishMemorySummary& summary);
void FromPB(const redfish::v1::ProcessorSummary& message, RedfishProcessorSummary& summary);
redfish::v1::ProcessorSummary ToPB(const RedfishProcessorSummary& summary);

// Fills `system` from a report, in this order: the optional texts, the actions (kept when
// the report has none), the last reset time (RFC 3339), the summaries, the OEM data. A last
// reset time that does not parse is answered at once, leaving the summaries and OEM data
// as they were; OEM text that is not a JSON object is logged as "Failed parsing OEM data"
// and answered. A null `message` changes nothing. The identifier and update time are never
// touched.
absl::Status FromPB(const redfish::v1::ComputerSystem* message, RedfishComputerSystem& system);

// The report form of a record: the last reset time with whole seconds in its own zone, OEM
// data only when it has an entry. Fails only when the OEM data cannot be encoded.
absl::StatusOr<redfish::v1::ComputerSystem> ToPB(const RedfishComputerSystem& system);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_REDFISH_COMPUTER_SYSTEM_PB_H_
