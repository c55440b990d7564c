/*
 * Overwrites the editable part of a lambda. Owners and run-at fields are copied as they stand, so
 * several may be set at once, unlike in a message.
 */
#include "cmd/api/storage/model/lambda.h"

namespace vornal::model {

void Lambda::Assign(const Lambda& other) {
  description = other.description;
  name = other.name;
  owner_group_id = other.owner_group_id;
  owner_team_id = other.owner_team_id;
  owner_user_id = other.owner_user_id;
  run_at_control_plane = other.run_at_control_plane;
  run_at_device_id = other.run_at_device_id;
  script = other.script;
  script_content_type = other.script_content_type;
  trigger_type_id = other.trigger_type_id;
}

}  // namespace vornal::model
