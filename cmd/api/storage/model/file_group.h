/*
 * Declares the file group record and the table that maps its members to outside names. A table row
 * pairs a member with its JSON name and then its BSON name, and the file list also carries a
 * relation tag. Assign covers content only.
 */
#ifndef VORNAL_CMD_API_STORAGE_MODEL_FILE_GROUP_H_
#define VORNAL_CMD_API_STORAGE_MODEL_FILE_GROUP_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// A named, user-owned list of stored files.
struct FileGroup {
  std::string id;
  std::string description;
  List<std::string> file_info_ids;  // in the user's order
  std::string name;
  Time created_at;
  std::string created_by_user_id;
  // Without a value there is no deletion time, and ToPB leaves deleted_at unset.
  std::optional<Time> deleted_at;
  std::string deleted_by_user_id;
  Time updated_at;
  std::string updated_by_user_id;

  // Copies description, files and name.
  void Assign(const FileGroup& other);

  // Row order is the order of the JSON keys. The "-" keeps the deletion fields out of JSON
  // although they have a BSON name, and omitempty drops an empty value, so a group without a
  // description has no such key.
  static constexpr auto Fields() {
    return FieldList{
        Field(&FileGroup::id, "id,omitempty", "_id,omitempty"),
        Field(&FileGroup::description, "description,omitempty", "description,omitempty"),
        Field(&FileGroup::file_info_ids, "fileInfos,omitempty", "fileInfos,omitempty",
              "hasMany=fileInfo"),
        Field(&FileGroup::name, "name", "name"),
        Field(&FileGroup::created_at, "createdAt", "createdAt"),
        Field(&FileGroup::created_by_user_id, "createdBy", "createdBy"),
        Field(&FileGroup::deleted_at, "-", "deletedAt,omitempty"),
        Field(&FileGroup::deleted_by_user_id, "-", "deletedBy,omitempty"),
        Field(&FileGroup::updated_at, "updatedAt", "updatedAt"),
        Field(&FileGroup::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_FILE_GROUP_H_
