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

// One wrapper of a level: `prefix` (fields before it), then field `field`, length-delimited,
// holding what is inside.
struct Wrapper {
  std::string prefix;
  uint32_t field;
};

// The encoding of `levels` levels around `inner`, each made of `level`'s wrappers from the
// innermost out.
inline std::string Nest(std::string_view inner, int levels, const std::vector<Wrapper>& level) {
  std::vector<std::string> heads;
  heads.reserve(static_cast<size_t>(levels) * level.size());
  uint64_t size = inner.size();
  for (int i = 0; i < levels; ++i) {
    for (const Wrapper& wrapper : level) {
      std::string head = wrapper.prefix;
      AppendVarint(head, (uint64_t{wrapper.field} << 3) | 2);
      AppendVarint(head, size);
      size += head.size();
      heads.push_back(std::move(head));
    }
  }
  std::string out;
  out.reserve(size);
  for (size_t i = heads.size(); i-- > 0;) out += heads[i];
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
  const std::string innermost =
      LengthDelimited(1, kStringValueUrl) + LengthDelimited(2, LengthDelimited(1, "x"));
  return Nest(innermost, anys - 1, {{.prefix = LengthDelimited(1, kAnyUrl), .field = 2}});
}

// google.protobuf.Value number_value (2) 1.0.
inline const std::string kNumberValue("\x11\x00\x00\x00\x00\x00\x00\xf0\x3f", 9);

// A google.protobuf.Value of `lists` ListValues inside each other (a Value, a ListValue, a
// Value...), the innermost Value a number: 2 × `lists` levels below its own.
inline std::string NestedListValue(int lists) {
  // ListValue.values (1) holds the Value inside; Value.list_value (6) holds the ListValue.
  return Nest(kNumberValue, lists, {{.prefix = "", .field = 1}, {.prefix = "", .field = 6}});
}

// A google.protobuf.Value of `structs` Structs inside each other (Value, Struct, its map entry
// "k", Value...), the innermost Value a number: 3 × `structs` levels below its own.
inline std::string NestedStruct(int structs) {
  // The map entry {key (1): "k", value (2)}, in Struct.fields (1), in Value.struct_value (5).
  return Nest(kNumberValue, structs,
              {{.prefix = LengthDelimited(1, "k"), .field = 2},
               {.prefix = "", .field = 1},
               {.prefix = "", .field = 5}});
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
