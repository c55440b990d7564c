/*
 * Both rights rest on CreatedBy and the record's created_by_user_id, so reading and writing a HAT
 * cannot diverge.
 */
#include "cmd/api/usergrpcserver/hat_access.h"

#include "cmd/api/usergrpcserver/device_access.h"

namespace vornal::usergrpcserver {

bool canWriteHat(const std::string& user_id, const model::Hat& hat) {
  return CreatedBy(hat.created_by_user_id, user_id);
}

bool canReadHat(const std::string& user_id, const model::Hat& hat) {
  return canWriteHat(user_id, hat);
}

}  // namespace vornal::usergrpcserver
