#include "cmd/api/storage/dao/service_instance_filter.h"

#include "cmd/api/storage/dao/filter_pb.h"

namespace vornal::dao {

void FromPB(const user::v1::ServiceInstanceFilter* message, ServiceInstanceFilter& filter) {
  if (message == nullptr) return;
  filter.created_by_user_id =
      OptionalFromPB(message->has_created_by_user_id(), message->created_by_user_id());
  filter.plan_id = OptionalFromPB(message->has_plan_id(), message->plan_id());
  filter.service_id = OptionalFromPB(message->has_service_id(), message->service_id());
  filter.service_tag = OptionalFromPB(message->has_service_tag(), message->service_tag());
  filter.user_id = OptionalFromPB(message->has_owner_user_id(), message->owner_user_id());
}

user::v1::ServiceInstanceFilter ToPB(const ServiceInstanceFilter& filter) {
  user::v1::ServiceInstanceFilter message;
  if (filter.created_by_user_id) message.set_created_by_user_id(*filter.created_by_user_id);
  if (filter.plan_id) message.set_plan_id(*filter.plan_id);
  if (filter.service_id) message.set_service_id(*filter.service_id);
  if (filter.service_tag) message.set_service_tag(*filter.service_tag);
  if (filter.user_id) message.set_owner_user_id(*filter.user_id);
  return message;
}

}  // namespace vornal::dao
