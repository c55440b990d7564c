#ifndef VORNAL_CMD_API_STORAGE_MONGO_COLLECTION_NAMES_H_
#define VORNAL_CMD_API_STORAGE_MONGO_COLLECTION_NAMES_H_

#include <string>
#include <string_view>

namespace vornal::mongo {

// The collection that stores records of `entity`, a relation target as written in a record's
// relation tag ("chassis", "chassisType", "fileInfo"): the plural in lower camel case
// ("chasses", "chassisTypes", "facilities"), except that file infos live in the file store's
// "fs.files".
std::string CollectionForEntity(std::string_view entity);

// The file documents of the GridFS bucket "fs".
inline constexpr std::string_view kFileInfoCollection = "fs.files";

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_COLLECTION_NAMES_H_
