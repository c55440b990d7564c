#ifndef VORNAL_INTERNAL_GRPC_MESSAGE_NESTING_H_
#define VORNAL_INTERNAL_GRPC_MESSAGE_NESTING_H_

#include <cstddef>
#include <string_view>

#include "absl/status/status.h"
#include "google/protobuf/descriptor.h"
#include "pkg/util/nesting.h"

namespace vornal::grpc {

// How deep a message from outside may nest (util::kMaxNesting), counting every level alike: a
// message field, a map entry, a group, and the message that an Any carries (Struct, Value and
// ListValue are messages too). The deepest schema here nests a few levels.
inline constexpr int kMaxMessageNesting = util::kMaxNesting;

// Checks how deep the message of `type` in `wire` (its binary encoding) nests, before anything
// parses or walks it. The message inside an Any is counted too: its bytes are opaque to the
// binary parser, so nesting in Any after Any is seen by nobody until a JSON printer or an
// unpacking recurses through it. The walk is a loop over the bytes with a stack of at most
// kMaxMessageNesting frames, linear in the size of `wire`.
//
// InvalidArgument (see IsTooDeeplyNested) past the bound. Bytes that are not a valid encoding
// are left to the parser, which refuses them as it always does; only the part of the message
// that could still be read is checked.
//
// When `parse_cost` is given, it is set to what parsing `wire` allocates at most beyond its
// bytes, a little more than the parser takes (see message_nesting.cc): unknown fields, strings
// and repeated elements each cost more in memory than on the wire (a field of two bytes takes
// an entry of 16, and its vector grows by doubling), so a message of many small fields parses
// into many times its size.
absl::Status CheckMessageNesting(const google::protobuf::Descriptor& type, std::string_view wire,
                                 size_t* parse_cost = nullptr);

// Whether `status` is CheckMessageNesting's refusal.
bool IsTooDeeplyNested(const absl::Status& status);

}  // namespace vornal::grpc

#endif  // VORNAL_INTERNAL_GRPC_MESSAGE_NESTING_H_
