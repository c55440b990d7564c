#ifndef VORNAL_CMD_API_STORAGE_MODEL_PIPELINE_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_PIPELINE_PB_H_

#include <vector>

#include "cmd/api/storage/model/pipeline.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/pipeline.pb.h"

namespace vornal::model {

void FromPB(const user::v1::Pipeline& message, Pipeline& pipeline);
user::v1::Pipeline ToPB(const Pipeline& pipeline);

std::vector<Pipeline> PipelinesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::Pipeline>& messages);
google::protobuf::RepeatedPtrField<user::v1::Pipeline> PipelinesToPB(
    const std::vector<Pipeline>& pipelines);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_PIPELINE_PB_H_
