#include "cmd/api/storage/dao/service_filter.h"

#include "cmd/api/storage/dao/filter_pb.h"

namespace vornal::dao {

void FromPB(const user::v1::ServiceFilter* message, ServiceFilter& filter) {
  if (message == nullptr) return;
  filter.tag = OptionalFromPB(message->has_tag(), message->tag());
  filter.include_non_visible = message->include_non_visible();
}

user::v1::ServiceFilter ToPB(const ServiceFilter& filter) {
  user::v1::ServiceFilter message;
  if (filter.tag) message.set_tag(*filter.tag);
  message.set_include_non_visible(filter.include_non_visible);
  return message;
}

}  // namespace vornal::dao
