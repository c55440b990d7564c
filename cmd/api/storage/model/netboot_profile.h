#ifndef VORNAL_CMD_API_STORAGE_MODEL_NETBOOT_PROFILE_H_
#define VORNAL_CMD_API_STORAGE_MODEL_NETBOOT_PROFILE_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// A named selection of file groups and single stored files for booting devices over the
// network; both lists keep the user's order.
struct NetbootProfile {
  std::string id;
  std::string name;
  List<std::string> file_group_ids;
  List<std::string> file_info_ids;
  Time created_at;
  std::string created_by_user_id;
  std::optional<Time> deleted_at;
  std::string deleted_by_user_id;
  Time updated_at;
  std::string updated_by_user_id;

  // Copies the file groups, the files and the name.
  void Assign(const NetbootProfile& other);

  static constexpr auto Fields() {
    return FieldList{
        Field(&NetbootProfile::id, "id,omitempty", "_id,omitempty"),
        Field(&NetbootProfile::name, "name", "name"),
        Field(&NetbootProfile::file_group_ids, "fileGroups,omitempty", "fileGroups,omitempty",
              "hasMany=fileGroup"),
        Field(&NetbootProfile::file_info_ids, "fileInfos,omitempty", "fileInfos,omitempty",
              "hasMany=fileInfo"),
        Field(&NetbootProfile::created_at, "createdAt", "createdAt"),
        Field(&NetbootProfile::created_by_user_id, "createdBy", "createdBy"),
        Field(&NetbootProfile::deleted_at, "-", "deletedAt,omitempty"),
        Field(&NetbootProfile::deleted_by_user_id, "-", "deletedBy,omitempty"),
        Field(&NetbootProfile::updated_at, "updatedAt", "updatedAt"),
        Field(&NetbootProfile::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_NETBOOT_PROFILE_H_
