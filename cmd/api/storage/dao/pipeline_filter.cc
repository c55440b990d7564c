#include "cmd/api/storage/dao/pipeline_filter.h"

namespace vornal::dao {

// The message has no fields.
void FromPB(const user::v1::PipelineFilter* /*message*/, PipelineFilter& /*filter*/) {}

user::v1::PipelineFilter ToPB(const PipelineFilter& /*filter*/) {
  user::v1::PipelineFilter message;
  return message;
}

}  // namespace vornal::dao
