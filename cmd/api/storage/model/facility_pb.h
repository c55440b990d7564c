#ifndef VORNAL_CMD_API_STORAGE_MODEL_FACILITY_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_FACILITY_PB_H_

#include <vector>

#include "cmd/api/storage/model/facility.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/facility.pb.h"

namespace vornal::model {

// The owner team and user are plain optional texts; the owner group and the location are
// not in the message and keep their values.
void FromPB(const user::v1::Facility& message, Facility& facility);
// Neither the owner group nor the location is sent.
user::v1::Facility ToPB(const Facility& facility);

std::vector<Facility> FacilitiesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::Facility>& messages);
google::protobuf::RepeatedPtrField<user::v1::Facility> FacilitiesToPB(
    const std::vector<Facility>& facilities);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_FACILITY_PB_H_
