/*
 * Declares the conversions between catalogue services and their protobuf messages, with lists
 * converted from messages only.
 */
#ifndef VORNAL_CMD_API_STORAGE_MODEL_SERVICE_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_SERVICE_PB_H_

#include <vector>

#include "cmd/api/storage/model/service.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/service.pb.h"

namespace vornal::model {

// Overwrites the record's fields; unset message fields do not keep old values.
void FromPB(const user::v1::Service& message, Service& service);
user::v1::Service ToPB(const Service& service);

std::vector<Service> ServicesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::Service>& messages);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_SERVICE_PB_H_
