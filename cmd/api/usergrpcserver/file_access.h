#ifndef VORNAL_CMD_API_USERGRPCSERVER_FILE_ACCESS_H_
#define VORNAL_CMD_API_USERGRPCSERVER_FILE_ACCESS_H_

#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/model/field.h"
#include "cmd/api/storage/model/file_info.h"

namespace vornal::dao {
class ConfigsDAO;
class DevicesDAO;
class FileGroupsDAO;
class FilesDAO;
class GroupsDAO;
class NetbootProfilesDAO;
class TeamsDAO;
}  // namespace vornal::dao

namespace vornal::usergrpcserver {

struct FileAccessStores {
  dao::ConfigsDAO& configs;
  dao::DevicesDAO& devices;
  dao::FileGroupsDAO& file_groups;
  dao::FilesDAO& files;
  dao::GroupsDAO& groups;
  dao::NetbootProfilesDAO& netboot_profiles;
  dao::TeamsDAO& teams;
};

// Who may read a stored file, which has no owner: its uploaders, the creator of a live file
// group or netboot profile that lists it, and the readers (canReadDevice) of a device whose
// agent's stored configuration lists it. Record identifiers are predictable, so knowing one
// grants nothing; a file that the caller may not read is answered as a missing one.
//
// One check serves one call of one caller: the caller's file groups and netboot profiles are
// read once, on first need. A store failure is answered as it came; callers log it.
//
// Thread-safety: one task. REQUIRES the stores outlive it.
class FileReadCheck {
 public:
  FileReadCheck(const FileAccessStores& stores, std::string caller);

  absl::StatusOr<bool> canReadFile(const model::FileInfo& file);

  // The entries of `ids` that `kept` does not list and that the caller may not read (a missing
  // file among them), in order, duplicates included. `kept` is null on create.
  absl::StatusOr<std::vector<std::string>> UnreadableNewFiles(const model::List<std::string>& ids,
                                                              const model::List<std::string>* kept);

 private:
  absl::Status LoadOwnRecords();

  const FileAccessStores stores_;
  const std::string caller_;
  // The files that the caller's live file groups and netboot profiles list; empty until
  // loaded.
  std::optional<absl::flat_hash_set<std::string>> named_by_own_records_;
};

}  // namespace vornal::usergrpcserver

#endif  // VORNAL_CMD_API_USERGRPCSERVER_FILE_ACCESS_H_
