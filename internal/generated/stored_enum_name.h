#ifndef VORNAL_INTERNAL_GENERATED_STORED_ENUM_NAME_H_
#define VORNAL_INTERNAL_GENERATED_STORED_ENUM_NAME_H_

// Stored records keep an enumeration value as its member's name without the
// enumeration's prefix ("Rack" for CT_Rack, "Lit" for ILED_Lit, "THRESHOLDS" for
// FAN_THRESHOLDS). These functions turn members into stored names and back for any
// enumeration of the schemas. The Ethernet interface type that agents report is the one
// value stored with its full member name (EIT_Physical); the *FullName forms serve it.
//
// Thread-safety: the functions only read descriptors of the generated pool.

#include <string>
#include <string_view>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/generated_enum_reflection.h"

namespace vornal::generated {

// The prefix of an enumeration's member names: everything up to and including the first
// "_" of its first member, when every member begins with it ("CT_", "ILED_", "FAN_");
// empty for an enumeration whose members carry no common prefix (MetricType).
std::string EnumPrefix(const google::protobuf::EnumDescriptor& type);

// The stored name of the member numbered `number`: its name without the prefix. Empty
// for a number that names no member (enumerations are open, so such numbers arrive),
// which a record keeps as no name at all.
std::string StoredEnumName(const google::protobuf::EnumDescriptor& type, int number);

// The number of the member named by the prefix followed by `stored` (exact,
// case-sensitive); 0, an ordinary member, when no member has that name.
int EnumNumberFromStoredName(const google::protobuf::EnumDescriptor& type, std::string_view stored);

// The same two rules for values stored with their full member name.
std::string StoredFullEnumName(const google::protobuf::EnumDescriptor& type, int number);
int EnumNumberFromStoredFullName(const google::protobuf::EnumDescriptor& type,
                                 std::string_view stored);

// Typed forms for generated enumerations: StoredEnumName(vornal::redfish::v1::CT_Rack).
template <typename E>
std::string StoredEnumName(E value) {
  return StoredEnumName(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

template <typename E>
E EnumFromStoredName(std::string_view stored) {
  return static_cast<E>(
      EnumNumberFromStoredName(*google::protobuf::GetEnumDescriptor<E>(), stored));
}

template <typename E>
std::string StoredFullEnumName(E value) {
  return StoredFullEnumName(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

template <typename E>
E EnumFromStoredFullName(std::string_view stored) {
  return static_cast<E>(
      EnumNumberFromStoredFullName(*google::protobuf::GetEnumDescriptor<E>(), stored));
}

}  // namespace vornal::generated

#endif  // VORNAL_INTERNAL_GENERATED_STORED_ENUM_NAME_H_
