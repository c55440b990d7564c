#ifndef VORNAL_INTERNAL_HTTP_CONNECTION_ID_H_
#define VORNAL_INTERNAL_HTTP_CONNECTION_ID_H_

#include <string>

namespace vornal::http {

// A new identifier for an accepted connection: 20 characters of lower-case base32hex ("0"-"9",
// "a"-"v"), as record identifiers are written. Seven bytes drawn at random once per process
// and a five-byte counter, so that connections of one process never share one and those of
// processes side by side (which share the online-agent state in Redis) practically never do.
//
// Thread-safety: may be called from any thread.
std::string NewConnectionID();

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_CONNECTION_ID_H_
