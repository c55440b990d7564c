#include "pkg/password/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>

#include "absl/status/status.h"

namespace vornal::password {
namespace {

absl::Status CheckPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return absl::InvalidArgumentError("password length exceeds 72 bytes");
  }
  if (password.find('\0') != std::string_view::npos) {
    return absl::InvalidArgumentError("password contains a NUL byte");
  }
  return absl::OkStatus();
}

// crypt_r of `password` under `setting` (a salt or a whole hash), or empty on failure.
// libxcrypt answers failures with a text that begins with "*" instead of a null pointer.
std::string Crypt(const std::string& password, const std::string& setting) {
  // About 32 KiB: too large for a worker task's small stack.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return std::string();
  return std::string(out);
}

bool IsBcryptHash(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

}  // namespace

absl::StatusOr<std::string> HashPassword(std::string_view password) {
  if (absl::Status status = CheckPassword(password); !status.ok()) return status;
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Null random bytes: the library takes them from the operating system's CSPRNG.
  if (crypt_gensalt_rn("$2b$", kHashCost, nullptr, 0, salt, sizeof(salt)) == nullptr) {
    return absl::InternalError("bcrypt: generating a salt failed");
  }
  std::string hash = Crypt(std::string(password), salt);
  if (hash.empty()) return absl::InternalError("bcrypt: hashing failed");
  return hash;
}

bool PasswordMatchesHash(std::string_view hash, std::string_view password) {
  if (!CheckPassword(password).ok() || !IsBcryptHash(hash) ||
      hash.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string computed = Crypt(std::string(password), std::string(hash));
  return computed.size() == hash.size() &&
         CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}

}  // namespace vornal::password
