#include "cmd/api/storage/dao/file_group_filter.h"

namespace vornal::dao {

// The message has no fields.
void FromPB(const user::v1::FileGroupFilter* /*message*/, FileGroupFilter& /*filter*/) {}

user::v1::FileGroupFilter ToPB(const FileGroupFilter& /*filter*/) {
  user::v1::FileGroupFilter message;
  return message;
}

}  // namespace vornal::dao
