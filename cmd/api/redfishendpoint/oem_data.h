#ifndef VORNAL_CMD_API_REDFISHENDPOINT_OEM_DATA_H_
#define VORNAL_CMD_API_REDFISHENDPOINT_OEM_DATA_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace vornal::redfishendpoint {

// The compact text of the stored OEM data, which must read as one JSON object.
absl::StatusOr<std::string> OemObjectText(std::string_view stored);

// The JSON number text of a single-precision size, in its shortest form.
absl::StatusOr<std::string> FloatText(float value);

}  // namespace vornal::redfishendpoint

#endif  // VORNAL_CMD_API_REDFISHENDPOINT_OEM_DATA_H_
