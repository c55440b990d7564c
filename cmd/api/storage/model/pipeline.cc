#include "cmd/api/storage/model/pipeline.h"

namespace vornal::model {

void Pipeline::Assign(const Pipeline& other) {
  description = other.description;
  name = other.name;
  paused = other.paused;
}

}  // namespace vornal::model
