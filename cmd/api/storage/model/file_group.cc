/*
 * Copies content between file groups while the target keeps its identifier and audit fields.
 */
#include "cmd/api/storage/model/file_group.h"

namespace vornal::model {

void FileGroup::Assign(const FileGroup& other) {
  description = other.description;
  file_info_ids = other.file_info_ids;
  name = other.name;
}

}  // namespace vornal::model
