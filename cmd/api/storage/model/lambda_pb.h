#ifndef VORNAL_CMD_API_STORAGE_MODEL_LAMBDA_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_LAMBDA_PB_H_

#include <vector>

#include "absl/status/status.h"
#include "cmd/api/storage/model/lambda.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/lambda.pb.h"

namespace vornal::model {

// Fills `lambda` from a message: the run-at one-of sets one run-at field and clears the
// other (a message without one clears both), the owner one-of at most one owner. Answers a
// status for symmetry with the conversions that can fail; it is always OK.
absl::Status FromPB(const user::v1::Lambda& message, Lambda& lambda);
// The run-at one-of holds the control plane when that flag is set, else the device when
// one is named, else nothing; the owner one-of the first of group, team and user.
user::v1::Lambda ToPB(const Lambda& lambda);

std::vector<Lambda> LambdasFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::Lambda>& messages);
google::protobuf::RepeatedPtrField<user::v1::Lambda> LambdasToPB(
    const std::vector<Lambda>& lambdas);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_LAMBDA_PB_H_
