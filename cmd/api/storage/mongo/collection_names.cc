#include "cmd/api/storage/mongo/collection_names.h"

#include "cmd/api/storage/mongo/english.h"

namespace vornal::mongo {

std::string CollectionForEntity(std::string_view entity) {
  if (entity == "fileInfo" || entity == "fileInfos") return std::string(kFileInfoCollection);
  return LowerCamelCase(Plural(entity));
}

}  // namespace vornal::mongo
