#include "cmd/api/agentgrpcserver/file_access.h"

#include <vector>

#include "cmd/api/agentgrpcserver/agent_identity.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/file_info.h"

namespace vornal::agentgrpcserver {

absl::StatusOr<bool> MayServeFileToAgent(const FileAccessStores& stores, const std::string& user_id,
                                         const model::FileInfo& file) {
  if (user_id.empty()) return false;
  for (const std::string& uploader : file.uploaded_by_user_ids) {
    if (uploader == user_id) return true;
  }
  const absl::StatusOr<std::vector<model::Config>> configs =
      stores.configs.FindAllByFileID(file.id);
  if (!configs.ok()) return absl::InternalError(configs.status().message());
  for (const model::Config& config : *configs) {
    if (config.agent_id.empty()) continue;
    const absl::StatusOr<model::Device> device = stores.devices.FindByAgentID(config.agent_id);
    if (!device.ok()) {
      if (dao::IsErrNotFound(device.status())) continue;
      return absl::InternalError(device.status().message());
    }
    absl::StatusOr<bool> allowed = MayActForDevice(stores.groups, stores.teams, user_id, *device);
    if (!allowed.ok() || *allowed) return allowed;
  }
  return false;
}

}  // namespace vornal::agentgrpcserver
