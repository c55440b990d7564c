/*
 * Copies a facility's descriptive and linking members from another record, empty values included,
 * so an update with an empty list or text clears the old one.
 */
#include "cmd/api/storage/model/facility.h"

namespace vornal::model {

void Facility::Assign(const Facility& other) {
  chassis_ids = other.chassis_ids;
  child_facility_ids = other.child_facility_ids;
  description = other.description;
  location = other.location;
  name = other.name;
  owner_group_id = other.owner_group_id;
  owner_team_id = other.owner_team_id;
  owner_user_id = other.owner_user_id;
  parent_facility_id = other.parent_facility_id;
  type = other.type;
}

}  // namespace vornal::model
