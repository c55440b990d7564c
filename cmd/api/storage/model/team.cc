/*
 * Overwrites a team's editable fields, so empty lists or an empty owner in the source clear the
 * stored ones.
 */
#include "cmd/api/storage/model/team.h"

namespace vornal::model {

void Team::Assign(const Team& other) {
  chassis_ids = other.chassis_ids;
  description = other.description;
  device_ids = other.device_ids;
  facility_ids = other.facility_ids;
  member_user_ids = other.member_user_ids;
  name = other.name;
  owner_user_id = other.owner_user_id;
}

}  // namespace vornal::model
