/*
 * Converts images between the record and its protobuf message; the list functions hand the element
 * work to shared templates. Reading overwrites each record field that the message can supply, so a
 * reused record keeps no old values there. Writing starts from a fresh message and skips most
 * empty texts.
 */
#include "cmd/api/storage/model/image_pb.h"

#include "cmd/api/storage/model/pb_common.h"
#include "cmd/api/storage/model/pb_lists.h"

namespace vornal::model {

void FromPB(const user::v1::Image& message, Image& image) {
  image.id = message.id();
  image.compatible_service_ids = ListFromPB(message.compatible_service_ids());
  image.distribution = message.distribution();
  image.name = message.name();
  // The accessor ends in an underscore because "public" is a C++ keyword.
  image.is_public = message.public_();
  image.type = message.type();
  image.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  image.created_by_user_id = message.created_by_user_id();
  // An absent deletion time must stay an empty optional, since having a value is what marks the
  // image as deleted.
  image.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  image.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  image.updated_by_user_id = message.updated_by_user_id();
}

user::v1::Image ToPB(const Image& image) {
  user::v1::Image message;
  if (!image.id.empty()) message.set_id(image.id);
  // Name and public flag are written whatever they hold, so an empty name or a false flag is still
  // set.
  message.set_name(image.name);
  if (!image.type.empty()) message.set_type(image.type);
  message.set_public_(image.is_public);
  if (!image.distribution.empty()) message.set_distribution(image.distribution);
  // Add appends the range; the message is new, so the result holds exactly the record's services
  // in their order.
  message.mutable_compatible_service_ids()->Add(image.compatible_service_ids.begin(),
                                                image.compatible_service_ids.end());
  *message.mutable_created_at() = TimestampPB(image.created_at);
  if (!image.created_by_user_id.empty()) message.set_created_by_user_id(image.created_by_user_id);
  if (image.deleted_at) *message.mutable_deleted_at() = TimestampPB(*image.deleted_at);
  *message.mutable_updated_at() = TimestampPB(image.updated_at);
  if (!image.updated_by_user_id.empty()) message.set_updated_by_user_id(image.updated_by_user_id);
  return message;
}

std::vector<Image> ImagesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::Image>& messages) {
  return RecordsFromPB<Image>(messages);
}

google::protobuf::RepeatedPtrField<user::v1::Image> ImagesToPB(const std::vector<Image>& images) {
  return RecordsToPB<user::v1::Image>(images);
}

}  // namespace vornal::model
