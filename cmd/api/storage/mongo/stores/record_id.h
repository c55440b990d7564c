#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_RECORD_ID_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_RECORD_ID_H_

#include <array>
#include <cstdint>
#include <string>

namespace vornal::mongo {

// A new record identifier: 12 bytes written as 20 characters of lower-case base32hex without
// padding ("0"-"9", "a"-"v"). The bytes are the Unix seconds (4, big-endian), the machine
// (3: the start of the MD5 of /etc/machine-id, else of the host name), the process id (2) and
// a counter (3) that starts at a random value, so identifiers made in one second by one
// process differ and sort by creation time.
//
// Thread-safety: may be called from any thread.
std::string NewRecordID();

// The text form of 12 identifier bytes (exposed for tests).
std::string EncodeRecordID(const std::array<std::uint8_t, 12>& bytes);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_RECORD_ID_H_
