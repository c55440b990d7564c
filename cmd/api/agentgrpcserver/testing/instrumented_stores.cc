#include "cmd/api/agentgrpcserver/testing/instrumented_stores.h"

namespace vornal::agentgrpcserver::testing {

#define VORNAL_FAIL_OR(call) \
  if (absl::Status failed = fail.For(call); !failed.ok()) return failed

absl::Status InstrumentedDevicesDAO::Create(model::Device& device) {
  ++calls;
  VORNAL_FAIL_OR("Create");
  return target_.Create(device);
}
absl::Status InstrumentedDevicesDAO::DeleteSoftlyByID(const std::string& id,
                                                      const std::string& by) {
  ++calls;
  VORNAL_FAIL_OR("DeleteSoftlyByID");
  return target_.DeleteSoftlyByID(id, by);
}
absl::StatusOr<std::vector<model::Device>> InstrumentedDevicesDAO::FindAllForGroup(
    const std::string& group_id, const dao::Projection& projection) {
  ++calls;
  VORNAL_FAIL_OR("FindAllForGroup");
  return target_.FindAllForGroup(group_id, projection);
}
absl::StatusOr<std::vector<model::Device>> InstrumentedDevicesDAO::FindAllWhere(
    const dao::DeviceFilter& filter, const dao::Projection& projection) {
  ++calls;
  VORNAL_FAIL_OR("FindAllWhere");
  return target_.FindAllWhere(filter, projection);
}
absl::StatusOr<model::Device> InstrumentedDevicesDAO::FindByAgentID(const std::string& agent_id) {
  ++calls;
  ++find_by_agent_id_calls;
  VORNAL_FAIL_OR("FindByAgentID");
  if (before_find_by_agent_id) {
    if (absl::Status failed = before_find_by_agent_id(); !failed.ok()) return failed;
  }
  absl::StatusOr<model::Device> found = target_.FindByAgentID(agent_id);
  if (found.ok() && after_find_by_agent_id) after_find_by_agent_id(*found);
  return found;
}
absl::StatusOr<model::Device> InstrumentedDevicesDAO::FindByID(const std::string& id) {
  ++calls;
  ++find_by_id_calls;
  VORNAL_FAIL_OR("FindByID");
  return target_.FindByID(id);
}
absl::StatusOr<model::Device> InstrumentedDevicesDAO::FindByMacAddr(
    const std::vector<std::string>& mac_addrs) {
  ++calls;
  VORNAL_FAIL_OR("FindByMacAddr");
  return target_.FindByMacAddr(mac_addrs);
}
absl::StatusOr<model::Device> InstrumentedDevicesDAO::FindByPlanIDAndReserve(
    const std::string& plan_id, const std::string& user_id) {
  ++calls;
  VORNAL_FAIL_OR("FindByPlanIDAndReserve");
  return target_.FindByPlanIDAndReserve(plan_id, user_id);
}
absl::StatusOr<model::Device> InstrumentedDevicesDAO::FindBySerialNumber(
    const std::string& serial_number) {
  ++calls;
  VORNAL_FAIL_OR("FindBySerialNumber");
  return target_.FindBySerialNumber(serial_number);
}
absl::StatusOr<model::Device> InstrumentedDevicesDAO::Unreserve(const std::string& device_id) {
  ++calls;
  VORNAL_FAIL_OR("Unreserve");
  return target_.Unreserve(device_id);
}
absl::Status InstrumentedDevicesDAO::Update(model::Device& device) {
  ++calls;
  VORNAL_FAIL_OR("Update");
  return target_.Update(device);
}
absl::Status InstrumentedDevicesDAO::UpdateFields(model::Device& device,
                                                  const std::vector<std::string>& keys) {
  ++calls;
  VORNAL_FAIL_OR("UpdateFields");
  return target_.UpdateFields(device, keys);
}
absl::Status InstrumentedDevicesDAO::UpdateConfigAndRead(model::Device& device,
                                                         absl::StatusOr<model::Device>& stored) {
  ++calls;
  VORNAL_FAIL_OR("UpdateConfigAndRead");
  return target_.UpdateConfigAndRead(device, stored);
}
absl::Status InstrumentedDevicesDAO::UpdateUserFields(model::Device& device) {
  ++calls;
  VORNAL_FAIL_OR("UpdateUserFields");
  return target_.UpdateUserFields(device);
}
absl::StatusOr<model::Device> InstrumentedDevicesDAO::SetAgentIDIfUnset(
    const std::string& id, const std::string& agent_id) {
  ++calls;
  VORNAL_FAIL_OR("SetAgentIDIfUnset");
  return target_.SetAgentIDIfUnset(id, agent_id);
}

absl::Status InstrumentedFilesDAO::Create(model::FileInfo& file_info, const std::string& contents) {
  VORNAL_FAIL_OR("Create");
  return target_.Create(file_info, contents);
}
absl::Status InstrumentedFilesDAO::AddUploader(const std::string& id, const std::string& user_id) {
  VORNAL_FAIL_OR("AddUploader");
  return target_.AddUploader(id, user_id);
}
absl::Status InstrumentedFilesDAO::DeleteByID(const std::string& id) {
  VORNAL_FAIL_OR("DeleteByID");
  return target_.DeleteByID(id);
}
absl::StatusOr<std::string> InstrumentedFilesDAO::FindContentsByID(const std::string& id) {
  ++contents_reads;
  VORNAL_FAIL_OR("FindContentsByID");
  return target_.FindContentsByID(id);
}
absl::StatusOr<model::FileInfo> InstrumentedFilesDAO::FindFileInfo(const std::string& filename,
                                                                   const std::string& contents) {
  VORNAL_FAIL_OR("FindFileInfo");
  return target_.FindFileInfo(filename, contents);
}
absl::StatusOr<model::FileInfo> InstrumentedFilesDAO::FindFileInfoByFilename(
    const std::string& filename) {
  VORNAL_FAIL_OR("FindFileInfoByFilename");
  return target_.FindFileInfoByFilename(filename);
}
absl::StatusOr<model::FileInfo> InstrumentedFilesDAO::FindFileInfoByID(const std::string& id) {
  VORNAL_FAIL_OR("FindFileInfoByID");
  return target_.FindFileInfoByID(id);
}
absl::StatusOr<std::vector<model::FileInfo>> InstrumentedFilesDAO::FindFileInfosByContentMD5(
    const util::List<std::uint8_t>& md5) {
  VORNAL_FAIL_OR("FindFileInfosByContentMD5");
  return target_.FindFileInfosByContentMD5(md5);
}
absl::StatusOr<std::vector<model::FileInfo>>
InstrumentedFilesDAO::FindFileInfosByFilenameAndContentMD5(const std::string& filename,
                                                           const util::List<std::uint8_t>& md5) {
  VORNAL_FAIL_OR("FindFileInfosByFilenameAndContentMD5");
  return target_.FindFileInfosByFilenameAndContentMD5(filename, md5);
}
absl::Status InstrumentedFilesDAO::ReadContentsByID(const std::string& id, std::size_t piece_bytes,
                                                    ContentsSink sink) {
  ++contents_reads;
  VORNAL_FAIL_OR("ReadContentsByID");
  return target_.ReadContentsByID(id, piece_bytes, sink);
}

absl::StatusOr<std::unique_ptr<dao::FileUpload>> InstrumentedFilesDAO::BeginUpload(
    const model::FileInfo& file_info) {
  VORNAL_FAIL_OR("BeginUpload");
  return target_.BeginUpload(file_info);
}

absl::Status InstrumentedAgentActionsDAO::Create(model::AgentAction& agent_action) {
  VORNAL_FAIL_OR("Create");
  return target_.Create(agent_action);
}
absl::Status InstrumentedAgentActionsDAO::CreateMultiple(
    std::vector<model::AgentAction>& agent_actions) {
  VORNAL_FAIL_OR("CreateMultiple");
  return target_.CreateMultiple(agent_actions);
}
absl::Status InstrumentedAgentActionsDAO::DeleteByID(const std::string& id) {
  VORNAL_FAIL_OR("DeleteByID");
  return target_.DeleteByID(id);
}
absl::StatusOr<std::vector<model::AgentAction>> InstrumentedAgentActionsDAO::FindAll() {
  VORNAL_FAIL_OR("FindAll");
  return target_.FindAll();
}
absl::StatusOr<std::vector<model::AgentAction>> InstrumentedAgentActionsDAO::FindAllWhere(
    const dao::AgentActionFilter& filter) {
  VORNAL_FAIL_OR("FindAllWhere");
  return target_.FindAllWhere(filter);
}
absl::StatusOr<model::AgentAction> InstrumentedAgentActionsDAO::FindByID(const std::string& id) {
  VORNAL_FAIL_OR("FindByID");
  return target_.FindByID(id);
}
absl::Status InstrumentedAgentActionsDAO::Update(model::AgentAction& agent_action) {
  VORNAL_FAIL_OR("Update");
  if (!fail_update_of.empty() && agent_action.id == fail_update_of) {
    return absl::UnavailableError("update refused for the test");
  }
  return target_.Update(agent_action);
}

absl::StatusOr<std::string> InstrumentedStateDAO::GetOnlineAgentIDByConnectionID(
    const std::string& connection_id) {
  VORNAL_FAIL_OR("GetOnlineAgentIDByConnectionID");
  return target_.GetOnlineAgentIDByConnectionID(connection_id);
}
absl::StatusOr<std::vector<std::string>> InstrumentedStateDAO::GetOnlineAgentIDs() {
  VORNAL_FAIL_OR("GetOnlineAgentIDs");
  return target_.GetOnlineAgentIDs();
}
absl::Status InstrumentedStateDAO::RenewAgentIsOnline(const std::string& connection_id,
                                                      const std::string& agent_id) {
  ++renewals;
  VORNAL_FAIL_OR("RenewAgentIsOnline");
  return target_.RenewAgentIsOnline(connection_id, agent_id);
}
absl::Status InstrumentedStateDAO::RenewAgentsAreOnline(std::span<const dao::AgentRenewal> batch) {
  if (before_renewals) before_renewals(batch);
  renewals += static_cast<int>(batch.size());
  ++renewal_batches;
  VORNAL_FAIL_OR("RenewAgentIsOnline");
  return target_.RenewAgentsAreOnline(batch);
}
absl::Status InstrumentedStateDAO::WithdrawAgentsOnline(
    std::span<const dao::AgentRenewal> withdrawals) {
  VORNAL_FAIL_OR("WithdrawAgentsOnline");
  return target_.WithdrawAgentsOnline(withdrawals);
}

#undef VORNAL_FAIL_OR

}  // namespace vornal::agentgrpcserver::testing
