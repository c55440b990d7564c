#include "cmd/api/storage/dao/plan_filter.h"

#include "cmd/api/storage/dao/filter_pb.h"

namespace vornal::dao {

void FromPB(const user::v1::PlanFilter* message, PlanFilter& filter) {
  if (message == nullptr) return;
  filter.service_id = OptionalFromPB(message->has_service_id(), message->service_id());
  filter.visible = OptionalFromPB(message->has_visible(), message->visible());
}

user::v1::PlanFilter ToPB(const PlanFilter& filter) {
  user::v1::PlanFilter message;
  if (filter.service_id) message.set_service_id(*filter.service_id);
  if (filter.visible) message.set_visible(*filter.visible);
  return message;
}

}  // namespace vornal::dao
