#include "cmd/api/standins/not_implemented.h"

#include <string>

namespace vornal::app {

absl::Status NotImplemented(const char* method) {
  return absl::UnimplementedError(std::string("method ") + method + " not implemented");
}

}  // namespace vornal::app
