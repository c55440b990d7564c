#ifndef VORNAL_CMD_API_STORAGE_MONGO_BSON_MAP_EQUALS_H_
#define VORNAL_CMD_API_STORAGE_MONGO_BSON_MAP_EQUALS_H_

#include <string>

#include "cmd/api/storage/mongo/bson_view.h"

namespace vornal::mongo {

// True when both documents hold the same keys with values whose text renderings (ValueText)
// are the same: numbers of different widths with one value are equal (int32 1, int64 1 and
// double 1.0), and nested documents compare key by key whatever their order.
bool BsonMapEquals(DocumentView first, DocumentView second);

// The text rendering the comparison uses: integers and integral doubles in decimal, other
// doubles in their shortest round-trip form, texts as they are, documents as
// map[key:value ...] with their keys sorted, arrays as [value ...].
std::string ValueText(const ValueView& value);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_BSON_MAP_EQUALS_H_
