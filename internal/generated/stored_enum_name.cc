#include "internal/generated/stored_enum_name.h"

#include <string>
#include <string_view>

namespace vornal::generated {
namespace {

bool StartsWith(const std::string& name, const std::string& prefix) {
  return name.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string EnumPrefix(const google::protobuf::EnumDescriptor& type) {
  if (type.value_count() == 0) return "";
  const std::string& first = type.value(0)->name();
  const size_t underscore = first.find('_');
  if (underscore == std::string::npos) return "";
  std::string prefix = first.substr(0, underscore + 1);
  for (int i = 1; i < type.value_count(); ++i) {
    if (!StartsWith(type.value(i)->name(), prefix)) return "";
  }
  return prefix;
}

std::string StoredEnumName(const google::protobuf::EnumDescriptor& type, int number) {
  const google::protobuf::EnumValueDescriptor* value = type.FindValueByNumber(number);
  if (value == nullptr) return "";
  return value->name().substr(EnumPrefix(type).size());
}

int EnumNumberFromStoredName(const google::protobuf::EnumDescriptor& type,
                             std::string_view stored) {
  return EnumNumberFromStoredFullName(type, EnumPrefix(type) + std::string(stored));
}

std::string StoredFullEnumName(const google::protobuf::EnumDescriptor& type, int number) {
  const google::protobuf::EnumValueDescriptor* value = type.FindValueByNumber(number);
  return value == nullptr ? "" : value->name();
}

int EnumNumberFromStoredFullName(const google::protobuf::EnumDescriptor& type,
                                 std::string_view stored) {
  const google::protobuf::EnumValueDescriptor* value = type.FindValueByName(std::string(stored));
  return value == nullptr ? 0 : value->number();
}

}  // namespace vornal::generated
