/*
 * Declares the conversions between netboot profile records and their protobuf messages, singly and
 * as lists.
 */
#ifndef VORNAL_CMD_API_STORAGE_MODEL_NETBOOT_PROFILE_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_NETBOOT_PROFILE_PB_H_

#include <vector>

#include "cmd/api/storage/model/netboot_profile.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/netboot_profile.pb.h"

namespace vornal::model {

// Overwrites every field of `profile`, including both lists, whatever it held before.
void FromPB(const user::v1::NetbootProfile& message, NetbootProfile& profile);
// The deletion time is present only when the record has one; the creation and update times are
// present in every message.
user::v1::NetbootProfile ToPB(const NetbootProfile& profile);

std::vector<NetbootProfile> NetbootProfilesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::NetbootProfile>& messages);
google::protobuf::RepeatedPtrField<user::v1::NetbootProfile> NetbootProfilesToPB(
    const std::vector<NetbootProfile>& profiles);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_NETBOOT_PROFILE_PB_H_
