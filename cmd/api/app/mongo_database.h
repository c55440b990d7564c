#ifndef VORNAL_CMD_API_APP_MONGO_DATABASE_H_
#define VORNAL_CMD_API_APP_MONGO_DATABASE_H_

#include <memory>

#include "cmd/api/storage/mongo/database.h"

namespace prometheus {
class Registry;
}  // namespace prometheus

namespace vornal::app {

// The database handle every MongoDB store is built on: the URL of MONGO_URL, else of
// MONGODB_URI, connected and probed with the device store (which also ensures the device
// indexes). No URL ends the process ("A MONGO_URL is required"), and so does every failure to
// connect. The command monitor's instruments go into `registry`, which must outlive the handle.
std::unique_ptr<mongo::Database> newMongoDatabase(prometheus::Registry& registry);

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_APP_MONGO_DATABASE_H_
