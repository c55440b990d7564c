/*
 * Converts catalogue services between the stored record and the protobuf message. FromPB fills a
 * record supplied by the caller, ToPB builds a new message, and lists are converted from messages
 * through the shared record helper. The deletion time is carried both ways, but no deleting user
 * is.
 */
#include "cmd/api/storage/model/service_pb.h"

#include "cmd/api/storage/model/pb_common.h"
#include "cmd/api/storage/model/pb_lists.h"

namespace vornal::model {

// Assigns without looking at what the record held, so a message with only a name set also clears
// the description and the tags. To change a single field, start from a complete message.
void FromPB(const user::v1::Service& message, Service& service) {
  service.id = message.id();
  service.name = message.name();
  service.display_name = message.display_name();
  service.description = message.description();
  service.long_description = message.long_description();
  service.image_url = message.image_url();
  service.metadata = MapFromPB(message.metadata());
  service.compatible_image_ids = ListFromPB(message.compatible_image_ids());
  service.tags = ListFromPB(message.tags());
  service.visible = message.visible();
  service.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  service.created_by_user_id = message.created_by_user_id();
  service.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  service.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  service.updated_by_user_id = message.updated_by_user_id();
}

user::v1::Service ToPB(const Service& service) {
  user::v1::Service message;
  // The id, name and display name are set even when empty, unlike the description, long
  // description and image URL, which are then left unset.
  message.set_id(service.id);
  message.set_name(service.name);
  message.set_display_name(service.display_name);
  if (!service.description.empty()) message.set_description(service.description);
  if (!service.long_description.empty()) message.set_long_description(service.long_description);
  if (!service.image_url.empty()) message.set_image_url(service.image_url);
  // mutable_metadata() points at the message's own map, which is filled in place.
  MapToPB(service.metadata, *message.mutable_metadata());
  message.mutable_compatible_image_ids()->Add(service.compatible_image_ids.begin(),
                                              service.compatible_image_ids.end());
  message.mutable_tags()->Add(service.tags.begin(), service.tags.end());
  message.set_visible(service.visible);
  *message.mutable_created_at() = TimestampPB(service.created_at);
  if (!service.created_by_user_id.empty()) {
    message.set_created_by_user_id(service.created_by_user_id);
  }
  // Reading an empty optional is undefined, and calling mutable_deleted_at() alone would make the
  // service look deleted to a reader testing has_deleted_at().
  if (service.deleted_at) *message.mutable_deleted_at() = TimestampPB(*service.deleted_at);
  *message.mutable_updated_at() = TimestampPB(service.updated_at);
  if (!service.updated_by_user_id.empty()) {
    message.set_updated_by_user_id(service.updated_by_user_id);
  }
  return message;
}

std::vector<Service> ServicesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::Service>& messages) {
  return RecordsFromPB<Service>(messages);
}

}  // namespace vornal::model
