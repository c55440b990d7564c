#include "cmd/api/storage/model/md5.h"

#include <openssl/evp.h>

namespace vornal::model {

Md5Digest Md5(std::string_view data) {
  Md5Digest digest{};
  unsigned int length = 0;
  // EVP_Digest cannot fail for MD5 on in-memory input short of allocation failure, which
  // ends the process elsewhere too.
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr);
  return digest;
}

}  // namespace vornal::model
