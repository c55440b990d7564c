#ifndef VORNAL_PKG_UTIL_SHA256_H_
#define VORNAL_PKG_UTIL_SHA256_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace vornal::util {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest (FIPS 180-4) of `data`. Internal when OpenSSL cannot compute it (no
// usable provider), so that no made-up digest is ever stored or compared.
absl::StatusOr<Sha256Digest> Sha256(std::string_view data);

// Lower-case hexadecimal of the SHA-256 digest of `data` (64 characters).
absl::StatusOr<std::string> Sha256Hex(std::string_view data);

// The digest's bytes, for BSON binaries. Borrows `digest`.
inline std::string_view DigestBytes(const Sha256Digest& digest) {
  return std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace vornal::util

#endif  // VORNAL_PKG_UTIL_SHA256_H_
