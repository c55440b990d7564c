#ifndef VORNAL_INTERNAL_GRPC_TESTING_NESTED_MESSAGES_H_
#define VORNAL_INTERNAL_GRPC_TESTING_NESTED_MESSAGES_H_

// Binary encodings of messages nested to a chosen depth, made in time linear in their size
// (a message built level by level through the protobuf API would copy its inner levels once
// per level, and tens of thousands of levels would take minutes).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vornal::grpc::nested {

inline void AppendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// The encoding of `levels` wrappers around `inner`: each wrapper is `prefix`, then the field
// `field` (length-delimited) holding the level inside it.
inline std::string Nest(std::string_view inner, int levels, std::string_view prefix,
                        uint32_t field) {
  std::vector<std::string> heads;
  heads.reserve(levels);
  uint64_t size = inner.size();
  for (int i = 0; i < levels; ++i) {
    std::string head(prefix);
    AppendVarint(head, (uint64_t{field} << 3) | 2);
    AppendVarint(head, size);
    size += head.size();
    heads.push_back(std::move(head));
  }
  std::string out;
  out.reserve(size);
  for (int i = levels; i-- > 0;) out += heads[i];
  out += inner;
  return out;
}

inline std::string LengthDelimited(uint32_t field, std::string_view bytes) {
  std::string out;
  AppendVarint(out, (uint64_t{field} << 3) | 2);
  AppendVarint(out, bytes.size());
  out += bytes;
  return out;
}

constexpr std::string_view kAnyUrl = "type.googleapis.com/google.protobuf.Any";
constexpr std::string_view kStringValueUrl = "type.googleapis.com/google.protobuf.StringValue";
constexpr std::string_view kValueUrl = "type.googleapis.com/google.protobuf.Value";

// A google.protobuf.Any that holds an Any, `anys` Anys in all, the innermost holding a
// StringValue: `anys` + 1 levels below the outermost Any's own.
inline std::string NestedAny(int anys) {
  const std::string string_value = LengthDelimited(1, "x");
  const std::string innermost =
      LengthDelimited(1, kStringValueUrl) + LengthDelimited(2, string_value);
  if (anys <= 1) return innermost;
  return Nest(innermost, anys - 1, LengthDelimited(1, kAnyUrl), 2);
}

// A google.protobuf.Value of `lists` ListValues inside each other (a Value, a ListValue, a
// Value...), the innermost Value a number: 2 × `lists` levels below its own.
inline std::string NestedListValue(int lists) {
  // number_value (2) 1.0
  const std::string number("\x11\x00\x00\x00\x00\x00\x00\xf0\x3f", 9);
  std::vector<std::string> heads;
  uint64_t size = number.size();
  for (int i = 0; i < lists; ++i) {
    // ListValue.values (1) holds the Value inside; Value.list_value (6) holds the ListValue.
    for (uint32_t field : {1u, 6u}) {
      std::string head;
      AppendVarint(head, (uint64_t{field} << 3) | 2);
      AppendVarint(head, size);
      size += head.size();
      heads.push_back(std::move(head));
    }
  }
  std::string out;
  out.reserve(size);
  for (size_t i = heads.size(); i-- > 0;) out += heads[i];
  return out + number;
}

// A google.protobuf.Value of `structs` Structs inside each other (Value, Struct, its map entry
// "k", Value...), the innermost Value a number: 3 × `structs` levels below its own.
inline std::string NestedStruct(int structs) {
  const std::string number("\x11\x00\x00\x00\x00\x00\x00\xf0\x3f", 9);
  std::vector<std::string> heads;
  uint64_t size = number.size();
  for (int i = 0; i < structs; ++i) {
    // Map entry {key: "k" (1), value (2): Value}, in Struct.fields (1), in Value.struct_value (5).
    const std::string key = LengthDelimited(1, "k");
    std::string value_head;
    AppendVarint(value_head, (2u << 3) | 2);
    AppendVarint(value_head, size);
    size += value_head.size() + key.size();
    std::string entry_head;
    AppendVarint(entry_head, (1u << 3) | 2);
    AppendVarint(entry_head, size);
    size += entry_head.size();
    std::string struct_head;
    AppendVarint(struct_head, (5u << 3) | 2);
    AppendVarint(struct_head, size);
    size += struct_head.size();
    heads.push_back(struct_head + entry_head + key + value_head);
  }
  std::string out;
  out.reserve(size);
  for (size_t i = heads.size(); i-- > 0;) out += heads[i];
  return out + number;
}

// An Any holding `value` (the encoding of a google.protobuf.Value).
inline std::string AnyOfValue(std::string_view value) {
  return LengthDelimited(1, kValueUrl) + LengthDelimited(2, value);
}

// `groups` unknown groups (field 5) inside each other.
inline std::string NestedGroups(int groups) {
  return std::string(groups, '\x2b') + std::string(groups, '\x2c');
}

}  // namespace vornal::grpc::nested

#endif  // VORNAL_INTERNAL_GRPC_TESTING_NESTED_MESSAGES_H_
