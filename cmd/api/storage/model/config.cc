/*
 * Derives the bytes that identify a configuration from its JSON encoding.
 */
#include "cmd/api/storage/model/config.h"

#include "cmd/api/storage/model/md5.h"
#include "cmd/api/storage/model/record_json.h"

namespace vornal::model {

absl::StatusOr<Bytes> Config::ComputeHash() const {
  // `hash` is left out of the JSON (its JSON name is "-"), so an already stored hash does not
  // alter the result.
  absl::StatusOr<std::string> text = ToJson(*this);
  if (!text.ok()) return text.status();
  const Md5Digest digest = Md5(*text);
  Bytes hash(text->begin(), text->end());
  hash.insert(hash.end(), digest.begin(), digest.end());
  return hash;
}

}  // namespace vornal::model
