#ifndef VORNAL_CMD_API_STORAGE_DAO_PROJECTION_H_
#define VORNAL_CMD_API_STORAGE_DAO_PROJECTION_H_

#include <google/protobuf/map.h>

#include <cstdint>
#include <map>
#include <string>

#include "absl/status/statusor.h"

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

// The projection of a request's map (stored field name to number): any non-zero number keeps
// the field (stored as 1), zero leaves it out; no entries, an empty projection. A name that
// is empty or begins with "$" is InvalidArgument "Invalid projection field: <name>", since the
// database would refuse it.
absl::StatusOr<Projection> ProjectionFromPB(
    const google::protobuf::Map<std::string, std::uint32_t>& message);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_PROJECTION_H_
