#ifndef VORNAL_CMD_API_STORAGE_MODEL_PLAN_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_PLAN_PB_H_

#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/model/plan.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/plan.pb.h"

namespace vornal::model {

// Fills `plan` from a message. Non-empty metadata texts are decoded as JSON objects (the
// text null gives an absent map); empty or absent ones leave the maps as they are. Text
// that is not a JSON object fails the conversion with the decoder's error, leaving the
// plan partly filled: the plain fields are set, the times are not.
absl::Status FromPB(const user::v1::Plan& message, Plan& plan);
// The message of a plan; each map with an entry goes out as compact JSON text, an empty
// one not at all. Fails only when a map cannot be encoded.
absl::StatusOr<user::v1::Plan> ToPB(const Plan& plan);

// Stop at the first failing element and answer its error, no list.
absl::StatusOr<std::vector<Plan>> PlansFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::Plan>& messages);
absl::StatusOr<google::protobuf::RepeatedPtrField<user::v1::Plan>> PlansToPB(
    const std::vector<Plan>& plans);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_PLAN_PB_H_
