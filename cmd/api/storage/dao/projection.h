#ifndef VORNAL_CMD_API_STORAGE_DAO_PROJECTION_H_
#define VORNAL_CMD_API_STORAGE_DAO_PROJECTION_H_

#include <cstdint>
#include <map>
#include <string>

namespace vornal::dao {

// Which fields a listing answers, in MongoDB's projection meaning: keys are stored field
// names (the MongoDB names of the records, "_id" for the identifier), 1 keeps a field and
// 0 leaves it out. A projection that keeps fields answers records holding only those
// fields and their identifier, every other field empty; one that leaves fields out answers
// records without them; an empty projection answers whole records. A projection mixes
// neither kind (MongoDB refuses that), except that "_id" may be 0 in one that keeps.
using Projection = std::map<std::string, std::int32_t>;

// `projection` made to show the three owner fields ("ownerGroup", "ownerTeam",
// "ownerUser"), so that access checks on the answered records still see their owners: a
// projection that keeps fields also keeps the owners, one that only leaves fields out no
// longer leaves the owners out, and an empty one stays empty (whole records).
Projection ProjectionWithOwners(const Projection& projection);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_PROJECTION_H_
