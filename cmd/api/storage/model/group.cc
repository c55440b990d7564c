/*
 * Copies a group's content onto another, including its owner and its links to parent, children and
 * owned records. Identifier and audit fields stay.
 */
#include "cmd/api/storage/model/group.h"

namespace vornal::model {

void Group::Assign(const Group& other) {
  chassis_ids = other.chassis_ids;
  child_group_ids = other.child_group_ids;
  description = other.description;
  device_ids = other.device_ids;
  facility_ids = other.facility_ids;
  member_user_ids = other.member_user_ids;
  name = other.name;
  owner_user_id = other.owner_user_id;
  parent_group_id = other.parent_group_id;
}

}  // namespace vornal::model
