#ifndef VORNAL_CMD_API_STORAGE_MODEL_IMAGE_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_IMAGE_PB_H_

#include <vector>

#include "cmd/api/storage/model/image.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/image.pb.h"

namespace vornal::model {

// The message's deleting user is neither read nor filled: images have none.
void FromPB(const user::v1::Image& message, Image& image);
user::v1::Image ToPB(const Image& image);

std::vector<Image> ImagesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::Image>& messages);
google::protobuf::RepeatedPtrField<user::v1::Image> ImagesToPB(const std::vector<Image>& images);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_IMAGE_PB_H_
