/*
 * Converts chassis-type listing conditions to and from their protobuf message, keeping an unset
 * type distinct from an empty one.
 */
#include "cmd/api/storage/dao/chassis_type_filter.h"

#include "cmd/api/storage/dao/filter_pb.h"

namespace vornal::dao {

void FromPB(const user::v1::ChassisTypeFilter* message, ChassisTypeFilter& filter) {
  if (message == nullptr) return;
  filter.ids = ListFromPB(message->ids());
  filter.type = OptionalFromPB(message->has_type(), message->type());
}

user::v1::ChassisTypeFilter ToPB(const ChassisTypeFilter& filter) {
  user::v1::ChassisTypeFilter message;
  message.mutable_ids()->Add(filter.ids.begin(), filter.ids.end());
  // Tests whether the optional holds a value, so an empty text is still set.
  if (filter.type) message.set_type(*filter.type);
  return message;
}

}  // namespace vornal::dao
