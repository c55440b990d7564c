#ifndef VORNAL_CMD_API_STORAGE_MODEL_SERVICE_INSTANCE_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_SERVICE_INSTANCE_PB_H_

#include <vector>

#include "cmd/api/storage/model/service_instance.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/service_instance.pb.h"

namespace vornal::model {

// The owner comes from the owner one-of when it is set (its empty text included) and is
// kept otherwise; the agent list is not carried.
void FromPB(const user::v1::ServiceInstance& message, ServiceInstance& instance);
// The owner one-of is always set, with the empty text when there is no owner.
user::v1::ServiceInstance ToPB(const ServiceInstance& instance);

std::vector<ServiceInstance> ServiceInstancesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::ServiceInstance>& messages);
google::protobuf::RepeatedPtrField<user::v1::ServiceInstance> ServiceInstancesToPB(
    const std::vector<ServiceInstance>& instances);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_SERVICE_INSTANCE_PB_H_
