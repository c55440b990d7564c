#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_FILE_ACCESS_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_FILE_ACCESS_H_

#include <string>

#include "absl/status/statusor.h"

namespace vornal::dao {
class ConfigsDAO;
class DevicesDAO;
class GroupsDAO;
class TeamsDAO;
}  // namespace vornal::dao

namespace vornal::model {
struct FileInfo;
}  // namespace vornal::model

namespace vornal::agentgrpcserver {

// The stores the file access check reads.
struct FileAccessStores {
  dao::ConfigsDAO& configs;
  dao::DevicesDAO& devices;
  dao::GroupsDAO& groups;
  dao::TeamsDAO& teams;
};

// Whether a stored file may be served to the agent of the calling key's user `user_id`:
// record identifiers are predictable and files carry no owner, so the identifier alone proves
// nothing. Served when the user is among the file's uploaders, or when a stored configuration
// lists the file and its agent's device is a live one the user may act for (MayActForDevice):
// one the user created or owns, or one owned by a live group or team the user owns. The check
// starts from the user's devices, in pages of their agents, and stops at the first
// configuration found, so its cost follows the user's own devices, never the number of
// configurations that list the file. A store failure is Internal with its text: a failed check
// never allows.
absl::StatusOr<bool> MayServeFileToAgent(const FileAccessStores& stores, const std::string& user_id,
                                         const model::FileInfo& file);

}  // namespace vornal::agentgrpcserver

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_FILE_ACCESS_H_
