#ifndef VORNAL_CMD_API_STORAGE_MONGO_NOT_FOUND_H_
#define VORNAL_CMD_API_STORAGE_MONGO_NOT_FOUND_H_

#include "absl/status/status.h"

namespace vornal::mongo {

// The stores' "no such record" answer ("not found"), also the reference check's answer for a
// missing referenced record. Every MongoDB routine makes it here and tests it here only, so
// that it can become the storage contracts' single ErrNotFound value in one place. Driver
// errors never carry the NotFound code (see StatusFromError), so the two cannot be confused.
absl::Status ErrNotFound();
bool IsErrNotFound(const absl::Status& status);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_NOT_FOUND_H_
