#ifndef VORNAL_CMD_API_STORAGE_MODEL_TEAM_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_TEAM_PB_H_

#include <vector>

#include "cmd/api/storage/model/team.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/team.pb.h"

namespace vornal::model {

// The owner comes from the owner one-of when it is set and is kept otherwise.
void FromPB(const user::v1::Team& message, Team& team);
// The owner one-of is always set, with the empty text when there is no owner.
user::v1::Team ToPB(const Team& team);

std::vector<Team> TeamsFromPB(const google::protobuf::RepeatedPtrField<user::v1::Team>& messages);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_TEAM_PB_H_
