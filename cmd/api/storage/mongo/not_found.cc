/*
 * Makes a NotFound status and recognises one by its code, whatever its message.
 */
#include "cmd/api/storage/mongo/not_found.h"

namespace vornal::mongo {

absl::Status ErrNotFound() { return absl::NotFoundError("not found"); }

bool IsErrNotFound(const absl::Status& status) { return absl::IsNotFound(status); }

}  // namespace vornal::mongo
