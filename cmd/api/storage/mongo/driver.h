#ifndef VORNAL_CMD_API_STORAGE_MONGO_DRIVER_H_
#define VORNAL_CMD_API_STORAGE_MONGO_DRIVER_H_

namespace vornal::mongo {

// Initialises libmongoc once per process (later calls do nothing) and routes the driver's own
// log messages into the process logger, with URL credentials removed. Every wrapper that makes
// a driver object calls it first; the driver is never cleaned up, since the database handle
// lives as long as the process.
//
// Thread-safety: may be called from any thread.
void InitDriver();

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_DRIVER_H_
