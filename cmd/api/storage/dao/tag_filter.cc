#include "cmd/api/storage/dao/tag_filter.h"

namespace vornal::dao {

// The message has no fields.
void FromPB(const user::v1::TagFilter* /*message*/, TagFilter& /*filter*/) {}

user::v1::TagFilter ToPB(const TagFilter& /*filter*/) {
  user::v1::TagFilter message;
  return message;
}

}  // namespace vornal::dao
