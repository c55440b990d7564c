#include "internal/generated/vornal/redfish/v1/stringify.h"

#include <string>
#include <vector>

#include "vornal/redfish/v1/enums.pb.h"

namespace vornal::redfish::v1 {

std::vector<std::string> IndicatorLEDNames() {
  // Every member name begins with "ILED_".
  constexpr size_t kPrefixLength = 5;
  const google::protobuf::EnumDescriptor* type = IndicatorLED_descriptor();
  std::vector<std::string> names;
  names.reserve(type->value_count());
  for (int i = 0; i < type->value_count(); ++i) {
    names.push_back(type->value(i)->name().substr(kPrefixLength));
  }
  return names;
}

}  // namespace vornal::redfish::v1
