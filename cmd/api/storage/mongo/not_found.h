#ifndef VORNAL_CMD_API_STORAGE_MONGO_NOT_FOUND_H_
#define VORNAL_CMD_API_STORAGE_MONGO_NOT_FOUND_H_

#include "absl/status/status.h"
#include "cmd/api/storage/dao/store_errors.h"

namespace vornal::mongo {

// The storage contracts' ErrNotFound under the name the MongoDB layer first gave it: the
// reference check and the probe answer and test exactly dao::ErrNotFound().
inline const absl::Status& ErrNotFound() { return dao::ErrNotFound(); }
inline bool IsErrNotFound(const absl::Status& status) { return dao::IsErrNotFound(status); }

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_NOT_FOUND_H_
