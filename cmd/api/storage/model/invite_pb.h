#ifndef VORNAL_CMD_API_STORAGE_MODEL_INVITE_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_INVITE_PB_H_

#include <vector>

#include "cmd/api/storage/model/invite.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/invite.pb.h"

namespace vornal::model {

// The type is the member's name without "IT_"; a number the schema lacks gives the empty
// name.
void FromPB(const user::v1::Invite& message, Invite& invite);
// The type is looked up with "IT_" in front; a name the schema lacks gives member 0.
user::v1::Invite ToPB(const Invite& invite);

std::vector<Invite> InvitesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::Invite>& messages);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_INVITE_PB_H_
