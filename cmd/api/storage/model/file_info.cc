/*
 * Computes two MD5 digests, one over contents, one over name and size.
 */
#include "cmd/api/storage/model/file_info.h"

namespace vornal::model {

Md5Digest FileInfo::ComputeHashForContents(std::string_view contents) { return Md5(contents); }

Md5Digest FileInfo::ComputeHash() const { return Md5(filename + std::to_string(size)); }

}  // namespace vornal::model
