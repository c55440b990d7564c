#ifndef VORNAL_CMD_API_APP_DESCRIPTOR_RESERVE_H_
#define VORNAL_CMD_API_APP_DESCRIPTOR_RESERVE_H_

#include <cstddef>

namespace vornal::app {

// Descriptors the process keeps for itself beside its client connections, from the bounds of
// what it opens on its own: the MongoDB pool (the URL's maxPoolSize, 100 by default) and its
// monitors (two a host), the Redis pool (the URL's pool_size, ten a core by default) with its
// subscriber, the Lua sockets of --max-lambda-runs sandboxes (lua::kMaxDescriptors each), the
// outbound HTTP clients' connections, and a fixed allowance for listeners, the event loops, the log
// and files.
size_t DescriptorReserve();

// Raises the soft descriptor limit to the hard one, and says so at debug level.
void RaiseDescriptorLimit();

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_APP_DESCRIPTOR_RESERVE_H_
