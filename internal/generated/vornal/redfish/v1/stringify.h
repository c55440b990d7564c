#ifndef VORNAL_INTERNAL_GENERATED_VORNAL_REDFISH_V1_STRINGIFY_H_
#define VORNAL_INTERNAL_GENERATED_VORNAL_REDFISH_V1_STRINGIFY_H_

#include <string>
#include <vector>

namespace vornal::redfish::v1 {

// The stored names of all IndicatorLED members (Blinking, Lit, Off), each once, in no
// fixed order: callers must not rely on the order. A new list on every call.
std::vector<std::string> IndicatorLEDNames();

}  // namespace vornal::redfish::v1

#endif  // VORNAL_INTERNAL_GENERATED_VORNAL_REDFISH_V1_STRINGIFY_H_
