#ifndef VORNAL_CMD_API_STORAGE_MODEL_FILE_INFO_H_
#define VORNAL_CMD_API_STORAGE_MODEL_FILE_INFO_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "cmd/api/storage/model/field.h"
#include "cmd/api/storage/model/md5.h"

namespace vornal::model {

// The description of a stored file; its contents live in the file store under the same
// identifier.
struct FileInfo {
  std::string id;
  std::string filename;  // case-sensitive
  uint32_t size = 0;     // bytes; contents of 4 GiB or more cannot be described
  Time created_at;       // when the contents were stored
  std::optional<Time> deleted_at;
  // The users who uploaded these contents (a de-duplicated upload adds its caller): the file
  // is theirs to read. Kept by the file store beside the digests, never in JSON or in an
  // answer, so it is no field of the table below.
  List<std::string> uploaded_by_user_ids;

  // The MD5 digest of `contents`; equal contents are stored once by this digest.
  static Md5Digest ComputeHashForContents(std::string_view contents);
  // The MD5 digest of the file name followed by the size in decimal ("a.txt12").
  Md5Digest ComputeHash() const;

  static constexpr auto Fields() {
    return FieldList{
        Field(&FileInfo::id, "id,omitempty", "_id,omitempty"),
        Field(&FileInfo::filename, "filename,omitempty", "filename,omitempty"),
        Field(&FileInfo::size, "size", "size"),
        Field(&FileInfo::created_at, "createdAt", "createdAt"),
        Field(&FileInfo::deleted_at, "-", "deletedAt,omitempty"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_FILE_INFO_H_
