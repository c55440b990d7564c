/*
 * Converts image conditions between the protobuf message and the storage filter. The two text
 * fields carry their own presence, while the service list is present only when it has elements.
 */
#include "cmd/api/storage/dao/image_filter.h"

#include "cmd/api/storage/dao/filter_pb.h"

namespace vornal::dao {

void FromPB(const user::v1::ImageFilter* message, ImageFilter& filter) {
  if (message == nullptr) return;
  // A repeated field has no presence flag, so its size decides. The reset below clears a list left
  // in a reused filter.
  if (message->compatible_service_ids_size() > 0) {
    filter.compatible_service_ids = ListFromPB(message->compatible_service_ids());
  } else {
    filter.compatible_service_ids.reset();
  }
  filter.created_by_user_id =
      OptionalFromPB(message->has_created_by_user_id(), message->created_by_user_id());
  filter.distribution = OptionalFromPB(message->has_distribution(), message->distribution());
}

user::v1::ImageFilter ToPB(const ImageFilter& filter) {
  user::v1::ImageFilter message;
  // A present but empty list adds no elements, so FromPB() would read it back as absent.
  if (filter.compatible_service_ids) {
    message.mutable_compatible_service_ids()->Add(filter.compatible_service_ids->begin(),
                                                  filter.compatible_service_ids->end());
  }
  if (filter.created_by_user_id) message.set_created_by_user_id(*filter.created_by_user_id);
  if (filter.distribution) message.set_distribution(*filter.distribution);
  return message;
}

}  // namespace vornal::dao
