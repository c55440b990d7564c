#include "cmd/api/storage/model/pipeline_pb.h"

#include "cmd/api/storage/model/pb_common.h"
#include "cmd/api/storage/model/pb_lists.h"

namespace vornal::model {

void FromPB(const user::v1::Pipeline& message, Pipeline& pipeline) {
  pipeline.id = message.id();
  pipeline.description = message.description();
  pipeline.name = message.name();
  pipeline.paused = message.paused();
  pipeline.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  pipeline.created_by_user_id = message.created_by_user_id();
  pipeline.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  pipeline.deleted_by_user_id = message.deleted_by_user_id();
  pipeline.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  pipeline.updated_by_user_id = message.updated_by_user_id();
}

user::v1::Pipeline ToPB(const Pipeline& pipeline) {
  user::v1::Pipeline message;
  if (!pipeline.id.empty()) message.set_id(pipeline.id);
  message.set_name(pipeline.name);
  if (!pipeline.description.empty()) message.set_description(pipeline.description);
  message.set_paused(pipeline.paused);
  *message.mutable_created_at() = TimestampPB(pipeline.created_at);
  if (!pipeline.created_by_user_id.empty()) {
    message.set_created_by_user_id(pipeline.created_by_user_id);
  }
  if (pipeline.deleted_at) *message.mutable_deleted_at() = TimestampPB(*pipeline.deleted_at);
  if (!pipeline.deleted_by_user_id.empty()) {
    message.set_deleted_by_user_id(pipeline.deleted_by_user_id);
  }
  *message.mutable_updated_at() = TimestampPB(pipeline.updated_at);
  if (!pipeline.updated_by_user_id.empty()) {
    message.set_updated_by_user_id(pipeline.updated_by_user_id);
  }
  return message;
}

std::vector<Pipeline> PipelinesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::Pipeline>& messages) {
  return RecordsFromPB<Pipeline>(messages);
}

google::protobuf::RepeatedPtrField<user::v1::Pipeline> PipelinesToPB(
    const std::vector<Pipeline>& pipelines) {
  return RecordsToPB<user::v1::Pipeline>(pipelines);
}

}  // namespace vornal::model
