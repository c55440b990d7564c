#ifndef VORNAL_INTERNAL_GRPC_MESSAGE_NESTING_H_
#define VORNAL_INTERNAL_GRPC_MESSAGE_NESTING_H_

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
absl::Status CheckMessageNesting(const google::protobuf::Descriptor& type, std::string_view wire);

// Whether `status` is CheckMessageNesting's refusal.
bool IsTooDeeplyNested(const absl::Status& status);

}  // namespace vornal::grpc

#endif  // VORNAL_INTERNAL_GRPC_MESSAGE_NESTING_H_
