#ifndef VORNAL_CMD_API_STORAGE_MONGO_ENGLISH_H_
#define VORNAL_CMD_API_STORAGE_MONGO_ENGLISH_H_

#include <string>
#include <string_view>

namespace vornal::mongo {

// English plural and singular of the entity names that name collections and cache keys.
// Only the last word of a camel-case name changes ("chassisType" gives "chassisTypes"), and
// its case is kept. The one irregular word is chassis, whose plural is chasses everywhere
// (collections, contracts, keys); "chassis" is its own singular.
//
//   Plural("facility") == "facilities"   Plural("chassis") == "chasses"
//   Singular("fileInfos") == "fileInfo"  Singular("config") == "config"
std::string Plural(std::string_view word);
// A word that is already singular comes back unchanged.
std::string Singular(std::string_view word);

// The first character in lower case ("ChassisType" gives "chassisType").
std::string LowerCamelCase(std::string_view name);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_ENGLISH_H_
