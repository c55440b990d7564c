/*
 * Computes SHA-256 through OpenSSL's one-shot digest call and, for the hexadecimal form, encodes
 * the resulting bytes or passes the error on.
 */
#include "pkg/util/sha256.h"

#include <openssl/evp.h>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "absl/strings/string_view.h"

namespace vornal::util {

absl::StatusOr<Sha256Digest> Sha256(std::string_view data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // EVP_Digest returns 1 on success; the length test also rejects a result that does not fill the
  // whole array.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return absl::InternalError("Failed computing a SHA-256 digest");
  }
  return digest;
}

absl::StatusOr<std::string> Sha256Hex(std::string_view data) {
  absl::StatusOr<Sha256Digest> digest = Sha256(data);
  if (!digest.ok()) return digest.status();
  const std::string_view bytes = DigestBytes(*digest);
  return absl::BytesToHexString(absl::string_view(bytes.data(), bytes.size()));
}

}  // namespace vornal::util
