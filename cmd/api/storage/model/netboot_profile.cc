/*
 * Overwrites both lists and the name; the id and audit fields stay.
 */
#include "cmd/api/storage/model/netboot_profile.h"

namespace vornal::model {

void NetbootProfile::Assign(const NetbootProfile& other) {
  file_group_ids = other.file_group_ids;
  file_info_ids = other.file_info_ids;
  name = other.name;
}

}  // namespace vornal::model
