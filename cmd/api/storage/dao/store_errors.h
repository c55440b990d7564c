#ifndef VORNAL_CMD_API_STORAGE_DAO_STORE_ERRORS_H_
#define VORNAL_CMD_API_STORAGE_DAO_STORE_ERRORS_H_

// The two errors that every storage contract shares.
//
// Each is one process-wide absl::Status, made once on first use and never changed. It
// carries, besides its code and text, a payload under kStoreErrorPayloadUrl that names it;
// IsErrNotFound() and IsErrUnsupportedOperation() look for that payload, never at the text.
// So a status that merely has the same code and text (a driver's "not found", a handler's
// own NotFound answer) is not taken for the store error, and neither is a wrapped copy:
// re-making a status with a new message drops its payloads. Copies of the value itself
// (returning it, keeping it in a StatusOr) keep the payload and stay recognisable.
//
// Stores answer these values exactly as the accessors give them, never a status re-made
// from their code or text. `status == ErrNotFound()` is an equivalent test, since
// absl::Status compares payloads too.
//
// Thread-safety: the accessors may be called from any thread; the values are immutable.

#include "absl/status/status.h"

namespace vornal::dao {

// Type URL of the payload that marks a store error. Its value is "ErrNotFound" or
// "ErrUnsupportedOperation".
inline constexpr char kStoreErrorPayloadUrl[] = "type.vornal.dev/vornal.dao.StoreError";

// Code NotFound, text "not found": the record asked for does not exist, or an update or
// delete found nothing to change.
const absl::Status& ErrNotFound();
// Code Unimplemented, text "unsupported operation": the implementation does not offer
// the operation.
const absl::Status& ErrUnsupportedOperation();

bool IsErrNotFound(const absl::Status& status);
bool IsErrUnsupportedOperation(const absl::Status& status);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_STORE_ERRORS_H_
