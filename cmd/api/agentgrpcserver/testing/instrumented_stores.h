#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_TESTING_INSTRUMENTED_STORES_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_TESTING_INSTRUMENTED_STORES_H_

// Thin wrappers over real stores for the agent service's in-process tests: each passes every
// call to its target, counts some of them, and answers `failure` instead while it is set (or,
// for the calls that `fail_only` names, only those).
//
// Thread-safety: counters are atomic; set `failure` while no call runs.

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/agent_actions_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/dao/state_dao.h"
#include "cmd/api/storage/model/agent_action.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/file_info.h"

namespace vornal::agentgrpcserver::testing {

// The failure switch of one wrapper: every call fails while `failure` is set and `only` is
// empty; otherwise only the calls named in `only`.
struct FailureSwitch {
  absl::Status failure;
  std::vector<std::string> only;

  absl::Status For(const char* call) const {
    if (failure.ok() || only.empty()) return failure;
    for (const std::string& name : only) {
      if (name == call) return failure;
    }
    return absl::OkStatus();
  }
};

class InstrumentedDevicesDAO : public dao::DevicesDAO {
 public:
  explicit InstrumentedDevicesDAO(dao::DevicesDAO& target) : target_(target) {}

  absl::Status Create(model::Device& device) override;
  absl::Status DeleteSoftlyByID(const std::string& id, const std::string& by) override;
  absl::StatusOr<std::vector<model::Device>> FindAllForGroup(
      const std::string& group_id, const dao::Projection& projection) override;
  absl::StatusOr<std::vector<model::Device>> FindAllWhere(
      const dao::DeviceFilter& filter, const dao::Projection& projection) override;
  absl::StatusOr<model::Device> FindByAgentID(const std::string& agent_id) override;
  absl::StatusOr<model::Device> FindByID(const std::string& id) override;
  absl::StatusOr<model::Device> FindByMacAddr(const std::vector<std::string>& mac_addrs) override;
  absl::StatusOr<model::Device> FindByPlanIDAndReserve(const std::string& plan_id,
                                                       const std::string& user_id) override;
  absl::StatusOr<model::Device> FindBySerialNumber(const std::string& serial_number) override;
  absl::StatusOr<model::Device> Unreserve(const std::string& device_id) override;
  absl::Status Update(model::Device& device) override;
  absl::Status UpdateFields(model::Device& device, const std::vector<std::string>& keys) override;
  absl::Status UpdateConfigAndRead(model::Device& device,
                                   absl::StatusOr<model::Device>& stored) override;
  absl::Status UpdateUserFields(model::Device& device) override;
  absl::StatusOr<model::Device> SetAgentIDIfUnset(const std::string& id,
                                                  const std::string& agent_id) override;

  FailureSwitch fail;
  // Runs after each FindByAgentID that found a device, before it is answered: a concurrent
  // writer between a caller's read and its write.
  std::function<void(const model::Device&)> after_find_by_agent_id;
  // Runs before each FindByAgentID; a failure it gives is answered instead of the lookup (a
  // store that fails some calls and not others).
  std::function<absl::Status()> before_find_by_agent_id;
  std::atomic<int> find_by_id_calls{0};
  std::atomic<int> find_by_agent_id_calls{0};
  std::atomic<int> calls{0};

 private:
  dao::DevicesDAO& target_;
};

class InstrumentedFilesDAO : public dao::FilesDAO {
 public:
  explicit InstrumentedFilesDAO(dao::FilesDAO& target) : target_(target) {}

  absl::Status Create(model::FileInfo& file_info, const std::string& contents) override;
  absl::Status AddUploader(const std::string& id, const std::string& user_id) override;
  absl::Status DeleteByID(const std::string& id) override;
  absl::StatusOr<std::string> FindContentsByID(const std::string& id) override;
  absl::StatusOr<model::FileInfo> FindFileInfo(const std::string& filename,
                                               const std::string& contents) override;
  absl::StatusOr<model::FileInfo> FindFileInfoByFilename(const std::string& filename) override;
  absl::StatusOr<model::FileInfo> FindFileInfoByID(const std::string& id) override;
  absl::StatusOr<std::vector<model::FileInfo>> FindFileInfosByContentMD5(
      const util::List<std::uint8_t>& md5) override;
  absl::StatusOr<std::vector<model::FileInfo>> FindFileInfosByFilenameAndContentMD5(
      const std::string& filename, const util::List<std::uint8_t>& md5) override;
  absl::Status ReadContentsByID(const std::string& id, std::size_t piece_bytes,
                                ContentsSink sink) override;
  absl::StatusOr<std::unique_ptr<dao::FileUpload>> BeginUpload(
      const model::FileInfo& file_info) override;

  FailureSwitch fail;
  std::atomic<int> contents_reads{0};

 private:
  dao::FilesDAO& target_;
};

class InstrumentedAgentActionsDAO : public dao::AgentActionsDAO {
 public:
  explicit InstrumentedAgentActionsDAO(dao::AgentActionsDAO& target) : target_(target) {}

  absl::Status Create(model::AgentAction& agent_action) override;
  absl::Status CreateMultiple(std::vector<model::AgentAction>& agent_actions) override;
  absl::Status DeleteByID(const std::string& id) override;
  absl::StatusOr<std::vector<model::AgentAction>> FindAll() override;
  absl::StatusOr<std::vector<model::AgentAction>> FindAllWhere(
      const dao::AgentActionFilter& filter) override;
  absl::StatusOr<model::AgentAction> FindByID(const std::string& id) override;
  absl::Status Update(model::AgentAction& agent_action) override;

  FailureSwitch fail;
  // When not empty, Update fails for the action of this identifier alone.
  std::string fail_update_of;

 private:
  dao::AgentActionsDAO& target_;
};

class InstrumentedStateDAO : public dao::StateDAO {
 public:
  explicit InstrumentedStateDAO(dao::StateDAO& target) : target_(target) {}

  absl::StatusOr<std::string> GetOnlineAgentIDByConnectionID(
      const std::string& connection_id) override;
  absl::StatusOr<std::vector<std::string>> GetOnlineAgentIDs() override;
  absl::Status RenewAgentIsOnline(const std::string& connection_id,
                                  const std::string& agent_id) override;
  // Counts each agent as one renewal; fails as RenewAgentIsOnline does.
  absl::Status RenewAgentsAreOnline(std::span<const dao::AgentRenewal> renewals) override;
  absl::Status WithdrawAgentsOnline(std::span<const dao::AgentRenewal> withdrawals) override;

  FailureSwitch fail;
  std::atomic<int> renewals{0};
  // Calls of RenewAgentsAreOnline.
  std::atomic<int> renewal_batches{0};
  // Runs at the start of each RenewAgentsAreOnline with its batch (a store that stalls).
  std::function<void(std::span<const dao::AgentRenewal>)> before_renewals;

 private:
  dao::StateDAO& target_;
};

}  // namespace vornal::agentgrpcserver::testing

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_TESTING_INSTRUMENTED_STORES_H_
