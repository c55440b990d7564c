#ifndef VORNAL_CMD_API_STANDINS_NOT_IMPLEMENTED_H_
#define VORNAL_CMD_API_STANDINS_NOT_IMPLEMENTED_H_

#include "absl/status/status.h"

namespace vornal::app {

// Unimplemented "method <method> not implemented", the answer of every stand-in method.
absl::Status NotImplemented(const char* method);

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_STANDINS_NOT_IMPLEMENTED_H_
