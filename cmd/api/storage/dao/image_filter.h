#ifndef VORNAL_CMD_API_STORAGE_DAO_IMAGE_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_IMAGE_FILTER_H_

#include <optional>
#include <string>
#include <vector>

#include "vornal/user/v1/image.pb.h"

namespace vornal::dao {

// Conditions of an image listing. Every field is optional and all conditions hold together (see
// filter_values.h).
struct ImageFilter {
  // The image is compatible with one of them. Unlike the other identifier lists, a list that is
  // given but empty is a condition too, which no image meets; the message cannot carry one
  // (its empty list is absent).
  std::optional<std::vector<std::string>> compatible_service_ids;
  std::optional<std::string> created_by_user_id;
  std::optional<std::string> distribution;
};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::ImageFilter* message, ImageFilter& filter);
// The message of the same fields.
user::v1::ImageFilter ToPB(const ImageFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_IMAGE_FILTER_H_
