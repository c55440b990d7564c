#ifndef VORNAL_CMD_API_STORAGE_MONGO_CONNECTION_H_
#define VORNAL_CMD_API_STORAGE_MONGO_CONNECTION_H_

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/mongo_url.h"

namespace prometheus {
class Registry;
}  // namespace prometheus

namespace vornal::mongo {

// The environment variables that may hold the connection URL, in the order tried.
inline constexpr std::array<std::string_view, 2> kMongoUrlVariables = {"MONGO_URL", "MONGODB_URI"};

// The URL of the first of kMongoUrlVariables that is set and not empty, or nullopt when none
// is. A value that does not parse ends the process ("Failed parsing %s" with the variable's
// name, the parse error in "error"), even when a later variable holds a good URL.
std::optional<MongoUrl> DiscoverMongoURL();

// Builds the database handle without touching the server: the command monitor (instance: the
// database name; instruments in `registry`, shared when already there) and the client pool,
// every option from the URL text. InvalidArgument when the URL names no database or the driver
// refuses it.
absl::StatusOr<std::unique_ptr<Database>> ConnectMongoDatabase(const MongoUrl& url,
                                                               prometheus::Registry& registry);

// Proves that the database answers: a lookup that must find nothing. dao::ErrNotFound() means the
// database works; OK (something was found) or any other error ends the start-up. The device
// store's probe (built on the handle, ensuring its indexes, looking up a fresh identifier) is
// the one the process uses.
using DatabaseProbe = absl::FunctionRef<absl::Status(const Database&)>;

// The start-up's database handle: parses `url_text`, connects, runs `probe`, and logs
// "Attached to Mongo at %s" with the URL reduced to scheme://host:port/database. Returns only
// on success; every failure ends the process with a fatal entry ("Malformed Mongo URL",
// "Failed connecting to MongoDB").
std::unique_ptr<Database> NewMongoDatabase(std::string_view url_text,
                                           prometheus::Registry& registry, DatabaseProbe probe);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_CONNECTION_H_
