#ifndef VORNAL_PKG_PASSWORD_PASSWORD_H_
#define VORNAL_PKG_PASSWORD_PASSWORD_H_

// Account passwords as bcrypt hashes (libxcrypt): what is stored is the hash text, never the
// password.
//
//   ASSIGN_OR_RETURN(std::string hash, password::HashPassword(clear));
//   if (!password::PasswordMatchesHash(stored_hash, clear)) ...
//
// bcrypt reads at most 72 bytes and stops at a NUL, so two different passwords could share a
// hash. Such passwords are refused instead of being shortened.
//
// Thread-safety: both functions may be called from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace vornal::password {

// The longest password bcrypt reads in full.
inline constexpr std::size_t kMaxPasswordBytes = 72;
// The work factor of new hashes (2^10 rounds).
inline constexpr int kHashCost = 10;

// A new "$2b$10$..." hash of `password` with a fresh random salt. InvalidArgument when the
// password is longer than kMaxPasswordBytes or contains a NUL byte; Internal when the library
// fails.
absl::StatusOr<std::string> HashPassword(std::string_view password);

// True when `hash` is a bcrypt hash ("$2a$", "$2b$" or "$2y$") of `password`. False for any
// other stored value (empty, another scheme, damaged) and for a password that HashPassword
// would refuse. The comparison takes the same time wherever the texts differ.
bool PasswordMatchesHash(std::string_view hash, std::string_view password);

}  // namespace vornal::password

#endif  // VORNAL_PKG_PASSWORD_PASSWORD_H_
