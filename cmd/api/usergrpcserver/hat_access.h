#ifndef VORNAL_CMD_API_USERGRPCSERVER_HAT_ACCESS_H_
#define VORNAL_CMD_API_USERGRPCSERVER_HAT_ACCESS_H_

#include <string>

#include "cmd/api/storage/model/hat.h"

namespace vornal::usergrpcserver {

// HATs are seen and changed by their creator alone; reading needs the right to write. Fitting
// a HAT to a device needs the right to write that device too (checked by the operations).
bool canWriteHat(const std::string& user_id, const model::Hat& hat);
bool canReadHat(const std::string& user_id, const model::Hat& hat);

}  // namespace vornal::usergrpcserver

#endif  // VORNAL_CMD_API_USERGRPCSERVER_HAT_ACCESS_H_
