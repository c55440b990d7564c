/*
 * Overwrites the five editable fields of an image, with empty values replacing filled ones too.
 */
#include "cmd/api/storage/model/image.h"

namespace vornal::model {

void Image::Assign(const Image& other) {
  type = other.type;
  distribution = other.distribution;
  name = other.name;
  is_public = other.is_public;
  compatible_service_ids = other.compatible_service_ids;
}

}  // namespace vornal::model
