#ifndef VORNAL_INTERNAL_HTTP_BODY_SOURCE_H_
#define VORNAL_INTERNAL_HTTP_BODY_SOURCE_H_

#include <cstddef>

#include "absl/status/statusor.h"

namespace vornal::http {

// Where a request's body comes from: the connection that received the request
// implements it (tests may too).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Blocks until body bytes are available, copies up to `len` of them into
  // `buf` and returns how many; 0 at the end of the body. Errors: Cancelled
  // when the stream was reset, Unavailable when the connection broke,
  // InvalidArgument for a malformed body framing.
  virtual absl::StatusOr<size_t> Read(char* buf, size_t len) = 0;
};

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_BODY_SOURCE_H_
