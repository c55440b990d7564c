/*
 * Decides whether a caller may read a stored file, trying the cheapest evidence first: the
 * uploaders in the file record, then the files named by the caller's own groups and netboot
 * profiles, then the devices whose agent configuration lists the file. The second source is loaded
 * once and kept in the object, so checking many files repeats only the configuration and device
 * lookups. UnreadableNewFiles applies the same decision to a list of identifiers.
 */
#include "cmd/api/usergrpcserver/file_access.h"

#include <algorithm>
#include <utility>

#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/file_group_filter.h"
#include "cmd/api/storage/dao/file_groups_dao.h"
#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/dao/netboot_profile_filter.h"
#include "cmd/api/storage/dao/netboot_profiles_dao.h"
#include "cmd/api/storage/dao/projection.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/file_group.h"
#include "cmd/api/storage/model/netboot_profile.h"
#include "cmd/api/usergrpcserver/device_access.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {

FileReadCheck::FileReadCheck(const FileAccessStores& stores, std::string caller)
    : stores_(stores), caller_(std::move(caller)) {}

absl::Status FileReadCheck::LoadOwnRecords() {
  // An engaged but empty set means loaded with nothing found, so a caller without records is not
  // queried again.
  if (named_by_own_records_.has_value()) return absl::OkStatus();
  absl::flat_hash_set<std::string> named;
  dao::FileGroupFilter group_filter;
  group_filter.created_by_user_id = caller_;
  ASSIGN_OR_RETURN(const std::vector<model::FileGroup> groups,
                   stores_.file_groups.FindAllWhere(group_filter));
  for (const model::FileGroup& group : groups) {
    if (!CreatedBy(group.created_by_user_id, caller_)) continue;
    named.insert(group.file_info_ids.begin(), group.file_info_ids.end());
  }
  dao::NetbootProfileFilter profile_filter;
  profile_filter.created_by_user_id = caller_;
  ASSIGN_OR_RETURN(const std::vector<model::NetbootProfile> profiles,
                   stores_.netboot_profiles.FindAllWhere(profile_filter, dao::Projection()));
  for (const model::NetbootProfile& profile : profiles) {
    if (!CreatedBy(profile.created_by_user_id, caller_)) continue;
    named.insert(profile.file_info_ids.begin(), profile.file_info_ids.end());
  }
  // Assigned only after both queries succeeded: a failure leaves it unset, so a later call tries
  // again and never decides on half a set.
  named_by_own_records_ = std::move(named);
  return absl::OkStatus();
}

absl::StatusOr<bool> FileReadCheck::canReadFile(const model::FileInfo& file) {
  // Without this, an empty caller would match an empty uploader entry.
  if (caller_.empty()) return false;
  for (const std::string& uploader : file.uploaded_by_user_ids) {
    if (uploader == caller_) return true;
  }
  RETURN_IF_ERROR(LoadOwnRecords());
  if (named_by_own_records_->contains(file.id)) return true;
  ASSIGN_OR_RETURN(const std::vector<model::Config> configs,
                   stores_.configs.FindAllByFileID(file.id));
  for (const model::Config& config : configs) {
    if (config.agent_id.empty()) continue;
    absl::StatusOr<model::Device> device = stores_.devices.FindByAgentID(config.agent_id);
    if (!device.ok()) {
      // A configuration may name an agent that has no device; it grants nothing, and the next one
      // is tried.
      if (dao::IsErrNotFound(device.status())) continue;
      return device.status();
    }
    absl::StatusOr<bool> readable = canReadDevice(stores_.groups, stores_.teams, caller_, *device);
    // The first readable device settles it, and so does the first failure.
    if (!readable.ok() || *readable) return readable;
  }
  return false;
}

absl::StatusOr<std::vector<std::string>> FileReadCheck::UnreadableNewFiles(
    const model::List<std::string>& ids, const model::List<std::string>* kept) {
  std::vector<std::string> unreadable;
  for (const std::string& id : ids) {
    // Kept entries skip even the lookup. With ids {f1, f2, f2}, kept {f1} and f2 unreadable, the
    // result is {f2, f2}.
    if (kept != nullptr && std::find(kept->begin(), kept->end(), id) != kept->end()) continue;
    absl::StatusOr<model::FileInfo> file = stores_.files.FindFileInfoByID(id);
    if (!file.ok()) {
      if (!dao::IsErrNotFound(file.status())) return file.status();
      unreadable.push_back(id);
      continue;
    }
    ASSIGN_OR_RETURN(const bool readable, canReadFile(*file));
    if (!readable) unreadable.push_back(id);
  }
  return unreadable;
}

}  // namespace vornal::usergrpcserver
