#ifndef VORNAL_CMD_API_APP_MAX_FILE_SIZE_H_
#define VORNAL_CMD_API_APP_MAX_FILE_SIZE_H_

#include <cstdint>

namespace vornal::app {

// The largest file the process stores, in bytes, from the setting `max-file-size-mib`:
// min(MiB x 1,048,576, 4,294,967,295), the most a file info's 32-bit size can describe. A
// setting outside 1 to 4096 ends the start-up with a fatal line. The file store and the
// uploads both take this cap.
std::uint64_t MaxFileBytes();

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_APP_MAX_FILE_SIZE_H_
