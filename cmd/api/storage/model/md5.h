#ifndef VORNAL_CMD_API_STORAGE_MODEL_MD5_H_
#define VORNAL_CMD_API_STORAGE_MODEL_MD5_H_

#include <array>
#include <cstdint>
#include <string_view>

namespace vornal::model {

using Md5Digest = std::array<uint8_t, 16>;

// The MD5 digest (RFC 1321) of `data`. Used for content identity, never for security.
Md5Digest Md5(std::string_view data);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_MD5_H_
