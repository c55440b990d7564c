#ifndef VORNAL_CMD_API_STORAGE_MODEL_GROUP_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_GROUP_PB_H_

#include <vector>

#include "cmd/api/storage/model/group.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/group.pb.h"

namespace vornal::model {

// The owner comes from the owner one-of when it is set and is kept otherwise.
void FromPB(const user::v1::Group& message, Group& group);
// The owner one-of is always set, with the empty text when there is no owner.
user::v1::Group ToPB(const Group& group);

std::vector<Group> GroupsFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::Group>& messages);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_GROUP_PB_H_
